#include "daemon_under_test.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace bench {
namespace {

// The detached daemon running now (at most one at a time), for the
// interruption handler: unlike the foreground child it has no parent-death
// signal, so it would outlive an interrupted bench.
std::atomic<pid_t> g_detached_pid{-1};

void on_interrupt(int signo) {
  pid_t pid = g_detached_pid.load();
  if (pid > 0) kill(pid, SIGKILL);
  signal(signo, SIG_DFL);
  raise(signo);
}

// The session id of a process (field 6 of /proc/PID/stat), -1 if unknown.
pid_t session_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  auto paren = line.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream rest(line.substr(paren + 1));
  std::string state;
  long ppid, pgrp, session;
  if (!(rest >> state >> ppid >> pgrp >> session)) return -1;
  return static_cast<pid_t>(session);
}

// Waits up to `timeout` for our child `pid` to end; true when reaped.
bool reap(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

const char* mode_name(Mode mode) {
  switch (mode) {
    case Mode::detached: return "detached";
    case Mode::log: return "--log";
    case Mode::essential_proxy: break;
  }
  return "essential proxy";
}

void prepare_for_detached_daemons() {
  // Orphans we started come back to us, so a detached daemon can be reaped.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // SIGPIPE too: a bench piped into head ends when head does.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, on_interrupt);
}

DaemonUnderTest::DaemonUnderTest(const std::string& binary, Mode mode, const std::vector<std::string>& proxy_args,
                                 const std::vector<std::string>& env)
    : socket_path_(home_.socket_path()), mode_(mode) {
  if (!home_.ok()) return;
  e2e::LaunchOptions options;
  options.binary = binary;
  options.home = home_.path();
  options.env = env;
  if (mode == Mode::log) {
    // The journal is appended to a file, as a user keeping it would, rather
    // than to the harness's pipe: a pipe drained 4 KiB at a time by a thread
    // of this program would stall the daemon's writes of a long line and
    // charge the drain to the daemon. The shell only redirects and then
    // becomes the daemon (same pid).
    journal_path_ = home_.path() + "/journal.log";
    options.binary = "/bin/sh";
    options.args = {"-c", "exec \"$0\" --log 2>>\"$1\"", binary, journal_path_};
  }
  if (mode == Mode::essential_proxy) {
    options.args = proxy_args;
    socket_path_ = home_.path() + "/.essential-proxy.sock";
    journal_path_ = home_.path() + "/essential-proxy.log";
  }
  launched_ = std::make_unique<e2e::Daemon>(options);
  if (mode == Mode::essential_proxy) {
    // It says nothing the harness waits for: ready once its socket answers.
    const pid_t pid = launched_->pid();
    auto up = [&] { return e2e::Client(socket_path_).connected(); };
    if (pid > 0 && e2e::wait_until([&] { return !e2e::process_alive(pid) || up(); }, std::chrono::seconds(10)) &&
        e2e::process_alive(pid))
      pid_ = pid;
    return;
  }
  if (!launched_->wait_ready()) return;
  if (mode == Mode::log) {
    pid_ = launched_->pid();
    return;
  }
  // Detached: the process that answers is the one the kernel names as the
  // socket's peer.
  e2e::Client probe(socket_path_);
  pid_t served_by = probe.connected() ? probe.peer_pid() : -1;
  probe.close();
  if (served_by > 0) {
    pid_ = served_by;
    g_detached_pid.store(pid_);
  }
}

std::string DaemonUnderTest::diagnostics() const {
  std::string text = launched_ ? launched_->stderr_text() : std::string();
  if (!journal_path_.empty()) {
    std::ifstream in(journal_path_);
    std::string line;
    for (int n = 0; n < 20 && std::getline(in, line); ++n) text += line.substr(0, 200) + "\n";
  }
  return text;
}

DaemonUnderTest::~DaemonUnderTest() {
  if (pid_ <= 0) return;
  if (mode_ != Mode::detached) {
    launched_->stop();
    return;
  }
  pid_t session_leader = session_of(pid_);
  kill(pid_, SIGTERM);
  if (!reap(pid_, std::chrono::seconds(5))) {
    kill(pid_, SIGKILL);
    reap(pid_, std::chrono::seconds(5));
  }
  g_detached_pid.store(-1);
  // The intermediate process of the double fork led the session and came
  // back to us when it exited.
  if (session_leader > 0 && session_leader != pid_) reap(session_leader, std::chrono::milliseconds(100));
}

}  // namespace bench
