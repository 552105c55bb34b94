#include "tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace tools_test {

tool_run run_tool(const tool_launch& launch, e2e::ms timeout) {
  tool_run result;
  e2e::ChildLaunch child;
  child.argv = {launch.binary};
  child.argv.insert(child.argv.end(), launch.args.begin(), launch.args.end());
  child.env = launch.env;
  for (auto& setting : e2e::sanitizer_settings()) child.env.push_back(std::move(setting));
  child.as_daemon_user = e2e::running_as_root() && !launch.keep_credentials;

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return result;
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) close(fd);
    return result;
  }
  child.stdin_fd = in_pipe[0];
  child.stdout_fd = out_pipe[1];
  child.stderr_fd = err_pipe[1];
  pid_t pid = e2e::spawn_child(child);
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    for (int fd : {in_pipe[1], out_pipe[0], err_pipe[0]}) close(fd);
    return result;
  }

  // A tool may stop reading before its input ends; the write then fails
  // with EPIPE, which must not kill the test.
  signal(SIGPIPE, SIG_IGN);
  int in_fd = in_pipe[1];
  fcntl(in_fd, F_SETFL, O_NONBLOCK);
  size_t in_off = 0;
  if (launch.input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + timeout;
  bool timed_out = false;
  while (out_fd >= 0 || err_fd >= 0) {
    auto left = std::chrono::duration_cast<e2e::ms>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds[3] = {{in_fd, POLLOUT, 0}, {out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    if (poll(fds, 3, static_cast<int>(left)) < 0 && errno != EINTR) break;
    if (in_fd >= 0 && fds[0].revents) {
      ssize_t n = write(in_fd, launch.input.data() + in_off, launch.input.size() - in_off);
      if (n > 0) in_off += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN) || in_off == launch.input.size()) {
        close(in_fd);  // end of input for the tool
        in_fd = -1;
      }
    }
    int* readers[2] = {&out_fd, &err_fd};
    std::string* sinks[2] = {&result.out, &result.err};
    for (int i = 0; i < 2; ++i) {
      if (*readers[i] < 0 || fds[i + 1].revents == 0) continue;
      char buf[8192];
      ssize_t n = read(*readers[i], buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
        if (i == 0) {
          result.out_arrivals.emplace_back(
              std::chrono::duration_cast<e2e::ms>(std::chrono::steady_clock::now() - started), result.out.size());
        }
      } else if (n == 0 || errno != EINTR) {
        close(*readers[i]);
        *readers[i] = -1;
      }
    }
  }
  for (int fd : {in_fd, out_fd, err_fd}) {
    if (fd >= 0) close(fd);
  }
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return result;  // status stays -1
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace tools_test
