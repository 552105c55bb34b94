// A listener on a UNIX socket path run by another user: a forked child,
// setuid to `uid`, binds and listens there and counts the connections it
// accepts and the bytes they send, for the tests of who the tools talk to.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace tools_test {

class foreign_listener {
 public:
  struct tally {
    long connections = -1;
    long bytes = -1;
  };

  foreign_listener(const std::string& path, uid_t uid) {
    int ready[2], control[2], result[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(control, O_CLOEXEC) != 0 || pipe2(result, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(control[1]);
      ::close(result[0]);
      serve(path, uid, ready[1], control[0], result[1]);
    }
    ::close(ready[1]);
    ::close(control[0]);
    ::close(result[1]);
    control_fd_ = control[1];
    result_fd_ = result[0];
    char byte = 0;
    pollfd p{ready[0], POLLIN, 0};
    listening_ = pid_ > 0 && poll(&p, 1, 5000) == 1 && read(ready[0], &byte, 1) == 1 && byte == 'R';
    ::close(ready[0]);
  }

  ~foreign_listener() { (void)finish(); }
  foreign_listener(const foreign_listener&) = delete;
  foreign_listener& operator=(const foreign_listener&) = delete;

  bool listening() const { return listening_; }

  // Ends the listener and returns what it received.
  tally finish() {
    if (pid_ <= 0) return finished_;
    ::close(control_fd_);
    long got[2] = {-1, -1};
    pollfd p{result_fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) == 1 && read(result_fd_, got, sizeof got) == static_cast<ssize_t>(sizeof got)) {
      finished_ = {got[0], got[1]};
    }
    ::close(result_fd_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return finished_;
  }

 private:
  // In the child: only system calls from here on, then _exit.
  [[noreturn]] static void serve(const std::string& path, uid_t uid, int ready_fd, int control_fd, int result_fd) {
    if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(uid)) != 0 || setuid(uid) != 0) _exit(1);
    umask(0);  // a socket anyone may connect to, as a trap would be
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) _exit(1);
    if (write(ready_fd, "R", 1) != 1) _exit(1);
    long counts[2] = {0, 0};
    pollfd watched[18];
    int n = 0;
    watched[n++] = {control_fd, POLLIN, 0};
    watched[n++] = {fd, POLLIN, 0};
    for (bool done = false; !done;) {
      if (poll(watched, static_cast<nfds_t>(n), 30000) <= 0) break;
      // Once the test is done, what is still queued is counted too: a client
      // that connected and left before this loop accepted it is still in the
      // backlog, and its bytes still in its socket.
      done = watched[0].revents != 0;
      if (done || (watched[1].revents & POLLIN) != 0) {
        for (;;) {
          if (n >= 18) break;
          int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (conn < 0) break;
          ++counts[0];
          watched[n++] = {conn, POLLIN, POLLIN};
        }
      }
      for (int i = 2; i < n; ++i) {
        if (watched[i].fd < 0 || (watched[i].revents == 0 && !done)) continue;
        char buf[4096];
        ssize_t got = read(watched[i].fd, buf, sizeof buf);
        if (got > 0) counts[1] += got;
        if (got == 0 || (got < 0 && errno != EAGAIN)) {
          ::close(watched[i].fd);
          watched[i].fd = -1;  // poll skips it from now on
        }
      }
    }
    unlink(path.c_str());
    (void)!write(result_fd, counts, sizeof counts);
    _exit(0);
  }

  pid_t pid_ = -1;
  int control_fd_ = -1;
  int result_fd_ = -1;
  bool listening_ = false;
  tally finished_;
};

}  // namespace tools_test
