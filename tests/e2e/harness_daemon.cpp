// Daemon: the real binary as a child of the test, dropped to the daemon's
// uid when the tests run as root, with standard error captured by a thread.
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace e2e {
namespace {

// A real connection, closed at once without a byte sent, so the daemon sees a client that says
// nothing. A socket file alone is not enough: connect is refused when nobody listens on it.
bool socket_accepts(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return ok;
}

// Follows the shell's convention: an exit with 3 gives 3, death by SIGKILL (9) gives 137.
int decode_wait_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Daemon::Daemon(const TempHome& home, std::vector<std::string> args, std::vector<std::string> env) {
  LaunchOptions o;
  o.args = std::move(args);
  o.env = std::move(env);
  o.home = home.path();
  launch(o);
}

Daemon::Daemon(LaunchOptions options) { launch(options); }

void Daemon::launch(const LaunchOptions& o) {
  const std::string binary = o.binary.empty() ? daemon_binary() : o.binary;
  if (binary.empty()) return;
  if (o.home) socket_path_ = *o.home + "/.vaska.sock";

  ChildLaunch launch;
  launch.argv = {binary};
  launch.argv.insert(launch.argv.end(), o.args.begin(), o.args.end());
  launch.env = {"PATH=/usr/bin:/bin"};
  if (o.home) launch.env.push_back("HOME=" + *o.home);
  for (auto& setting : sanitizer_settings()) launch.env.push_back(std::move(setting));
  launch.env.insert(launch.env.end(), o.env.begin(), o.env.end());
  launch.as_daemon_user = running_as_root() && !o.as_root;
  launch.cwd = !o.cwd.empty() ? o.cwd : (o.home ? *o.home : std::string("/"));
  launch.open_files_limit = o.open_files_limit;

  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return;
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  launch.stdin_fd = devnull;
  launch.stdout_fd = o.stdout_fd >= 0 ? o.stdout_fd : devnull;
  // The parent closes its copy of this end right after the spawn. While it stayed open,
  // drain_stderr could not reach end of input.
  launch.stderr_fd = err_pipe[1];
  pid_t pid = spawn_child(launch);
  ::close(err_pipe[1]);
  if (devnull >= 0) ::close(devnull);
  if (pid < 0) {
    ::close(err_pipe[0]);
    return;
  }
  pid_ = pid;
  // The thread takes over the read end and closes it when drain_stderr finishes.
  reader_ = std::thread([this, fd = err_pipe[0]] { drain_stderr(fd); });
}

void Daemon::drain_stderr(int fd) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms limit brings the loop back to check err_closed_ even when nothing is written, so
    // the join in the destructor is not held up by a silent pipe.
    int r = poll(&p, 1, 100);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Set by the destructor: a detached grandchild may hold the pipe open.
      if (err_closed_) break;
    }
    if (r <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(mu_);
    if (n <= 0) {
      err_closed_ = true;
      cv_.notify_all();
      break;
    }
    err_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
}

Daemon::~Daemon() {
  // Once the child has been reaped its pid may belong to another process, so exited_ guards the
  // kill here and in stop().
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exited_ = true;
  }
  if (reader_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      err_closed_ = true;
    }
    reader_.join();
  }
}

// waitpid hands out a child's status once, so it is kept in exit_status_ for later calls. A
// timeout of 0 still checks once, which wait_ready uses as a look without blocking. A timeout
// gives -1 and leaves the child running.
int Daemon::wait_exit(ms timeout) {
  if (pid_ <= 0) return -1;
  if (exited_) return exit_status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      exit_status_ = decode_wait_status(status);
      return exit_status_;
    }
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(5ms);
  }
}

int Daemon::stop(int signo, ms timeout) {
  if (pid_ <= 0) return -1;
  if (!exited_) kill(pid_, signo);
  return wait_exit(timeout);
}

bool Daemon::wait_ready(ms timeout) {
  if (pid_ <= 0) return false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string text;
    bool closed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Copied so that the search runs without the lock and does not hold up the reader thread.
      text = err_;
      closed = err_closed_;
    }
    if (text.find("Divavo ready on ") != std::string::npos) return true;
    // A detached daemon's readiness goes to syslog: probe the socket once
    // standard error has been let go by every process.
    if (closed && socket_accepts(socket_path_)) return true;
    if (!exited_) wait_exit(0ms);
    // Only a nonzero exit ends the wait early. A daemon that detaches lets its first process exit
    // with 0 while the real one is still starting.
    if (exited_ && exit_status_ != 0) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::string Daemon::stderr_text() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

bool Daemon::wait_for_stderr(std::string_view needle, ms timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Closing standard error does not cut this short: if the needle never appears, the whole timeout
  // passes.
  return cv_.wait_for(lock, timeout,
                      [&] { return err_.find(needle) != std::string::npos; });
}

bool Daemon::wait_stderr_closed(ms timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return err_closed_; });
}

// Searches what the reader has collected so far; after wait_stderr_closed returns true, that is
// the complete output.
bool Daemon::has_sanitizer_report() const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
    if (err_.find(marker) != std::string::npos) return true;
  return false;
}

// Runs a process to its end and collects status, standard error and standard output. If the
// timeout passes first, status is -1 and the Daemon's destructor kills the process on return.
ExitResult run_to_exit(LaunchOptions options, ms timeout) {
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  // Replaces any stdout_fd the caller set. The local copy is closed after the launch, so that the
  // read loop below can reach end of input.
  options.stdout_fd = out_pipe[1];
  Daemon d(std::move(options));
  ::close(out_pipe[1]);
  ExitResult r;
  r.status = d.wait_exit(timeout);
  d.wait_stderr_closed(2s);
  r.stderr_text = d.stderr_text();
  // Whatever it printed is in the pipe by now, unless a detached process
  // still holds it: read to the end of input or for two seconds at most.
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{out_pipe[0], POLLIN, 0};
    // left is tested first because poll would take a negative value as no time limit.
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.stdout_text.append(buf, static_cast<size_t>(n));
  }
  ::close(out_pipe[0]);
  return r;
}

}  // namespace e2e
