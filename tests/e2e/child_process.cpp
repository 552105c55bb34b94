#include "child_process.h"

#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "harness.h"

namespace e2e {
namespace {

struct Copies {
  std::mutex mu;
  std::map<std::string, std::string> by_source;
  std::vector<std::string> dirs;
  pid_t owner = getpid();
  ~Copies() {
    // Forked helpers that exit normally must not remove the parent's copies.
    if (getpid() != owner) return;
    std::error_code ec;
    for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
  }
};

Copies& copies() {
  static Copies c;
  return c;
}

}  // namespace

const std::string& reachable_copy(const std::string& binary) {
  Copies& c = copies();
  std::lock_guard<std::mutex> lock(c.mu);
  auto found = c.by_source.find(binary);
  if (found != c.by_source.end()) return found->second;
  std::string copy = binary;
  char dir[] = "/tmp/divavo-bin-XXXXXX";
  if (mkdtemp(dir) != nullptr) {
    c.dirs.push_back(dir);
    std::string target = std::string(dir) + "/" + std::filesystem::path(binary).filename().string();
    std::error_code ec;
    if (chmod(dir, 0755) == 0 && std::filesystem::copy_file(binary, target, ec) && chmod(target.c_str(), 0755) == 0)
      copy = target;
  }
  return c.by_source.emplace(binary, copy).first->second;
}

std::vector<std::string> sanitizer_settings() {
  std::vector<std::string> settings;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = getenv(name)) settings.push_back(std::string(name) + "=" + v);
  return settings;
}

pid_t spawn_child(const ChildLaunch& launch) {
  // Everything the child needs is built before fork: the child of a
  // threaded process may only make async-signal-safe calls.
  std::vector<std::string> argv_text = launch.argv, env_text = launch.env;
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const uid_t uid = daemon_uid();
  const gid_t gid = daemon_gid();
  const pid_t parent = getpid();

  pid_t pid = fork();
  if (pid != 0) return pid;
  dup2(launch.stdin_fd, 0);
  dup2(launch.stdout_fd, 1);
  dup2(launch.stderr_fd, 2);
  // Test sockets without CLOEXEC must not leak into the child: a leaked
  // client end would keep connections open.
  syscall(SYS_close_range, 3U, ~0U, 0U);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT}) signal(sig, SIG_DFL);
  if (launch.as_daemon_user && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
  // After the uid change, which would clear it: die with the test.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(125);
  if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0) _exit(124);
  if (launch.open_files_limit) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(123);
    limit.rlim_cur = *launch.open_files_limit;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(123);
  }
  execve(argv[0], argv.data(), envp.data());
  _exit(127);
}

}  // namespace e2e
