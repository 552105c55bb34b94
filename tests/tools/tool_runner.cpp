#include "tool_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

namespace tools_test {
namespace {

// Removes the copies' directories when the test process ends.
struct copies {
  std::mutex mu;
  std::map<std::string, std::string> by_source;
  std::vector<std::string> dirs;
  ~copies() {
    std::error_code ec;
    for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
  }
};
copies& all_copies() {
  static copies c;
  return c;
}

}  // namespace

const std::string& reachable_copy(const std::string& binary) {
  copies& c = all_copies();
  std::lock_guard<std::mutex> lock(c.mu);
  auto found = c.by_source.find(binary);
  if (found != c.by_source.end()) return found->second;
  char pattern[] = "/tmp/divavo-tool.XXXXXX";
  std::string copy = binary;  // without a fresh directory, fall back to the original
  if (mkdtemp(pattern) != nullptr) {
    chmod(pattern, 0755);
    c.dirs.push_back(pattern);
    std::string target = std::string(pattern) + "/" + std::filesystem::path(binary).filename().string();
    std::error_code ec;
    if (std::filesystem::copy_file(binary, target, ec) && chmod(target.c_str(), 0755) == 0) copy = target;
  }
  return c.by_source.emplace(binary, copy).first->second;
}

tool_run run_tool(const tool_launch& launch, e2e::ms timeout) {
  tool_run result;
  // Everything the child needs is built before fork: only system calls after it.
  std::vector<std::string> arg_text{launch.binary};
  arg_text.insert(arg_text.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv, envp;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = launch.env;
  // Sanitizer settings reach the tools as they reach the daemon.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env_text.push_back(std::string(name) + "=" + v);
  }
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const bool drop = e2e::running_as_root() && !launch.keep_credentials;
  const uid_t uid = e2e::daemon_uid();
  const gid_t gid = e2e::daemon_gid();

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
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (drop && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    for (int fd : {in_pipe[1], out_pipe[0], err_pipe[0]}) close(fd);
    return result;
  }

  int in_fd = in_pipe[1];
  fcntl(in_fd, F_SETFL, O_NONBLOCK);
  size_t in_off = 0;
  if (launch.input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  const auto deadline = std::chrono::steady_clock::now() + timeout;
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
