/*
 * Reads a process from outside in two ways: directly, through its CPU clock and /proc status, or
 * by attaching perf or strace to its pid while a caller's function runs. For the system call
 * readings, AttachedTool spawns the tool with its output in a temporary file, the code gives it
 * time to attach, runs the callback, pauses, interrupts the tool so that it prints its result, and
 * only then parses the file. The count parsers return -1 when they find no usable figure, which is
 * what sends count_syscalls from perf on to strace.
 */
#include "probes.h"

#include <algorithm>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace bench {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, just as an empty file does, so callers see
// failure as text they cannot find.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A tool attached to the daemon for the length of one run: started with its
// standard output and error in a temporary file, ended by SIGINT (on which
// perf and strace both detach and print their summary), by pid.
class AttachedTool {
 public:
  explicit AttachedTool(std::vector<std::string> argv) {
    char path[] = "/tmp/divavo-bench-tool-XXXXXX";
    int fd = mkstemp(path);
    // With no output file nothing is spawned: pid_ stays -1, started() is false and the destructor
    // has nothing to remove.
    if (fd < 0) return;
    close(fd);
    output_path_ = path;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, path, O_WRONLY | O_TRUNC, 0);
    // Actions run in the order they were added, so descriptor 1 is already the file when 2 is made
    // a copy of it. Sharing one open file also keeps the two streams from overwriting each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // posix_spawnp returns an error number and may leave pid_ unspecified on failure, hence the
    // reset that started() and finish() rely on.
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Covers early returns too: the tool is detached and reaped before its output file is removed.
  ~AttachedTool() {
    finish();
    if (!output_path_.empty()) unlink(output_path_.c_str());
  }
  AttachedTool(const AttachedTool&) = delete;
  AttachedTool& operator=(const AttachedTool&) = delete;

  bool started() const { return pid_ > 0; }
  std::string output() const { return read_file(output_path_); }

  // Waits until the output holds `needle` (the tool has attached).
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (output().find(needle) != std::string::npos) return true;
      if (exited()) return false;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Ends the tool and returns its exit status (-1 if it had to be killed).
  int finish() {
    // Makes a second call harmless: once the tool is reaped, the stored status is returned and no
    // signal is sent, as when the destructor follows an explicit finish().
    if (pid_ <= 0) return status_;
    kill(pid_, SIGINT);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!exited()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(5ms);
    }
    return status_;
  }

 private:
  bool exited() {
    if (pid_ <= 0) return true;
    int status;
    // WNOHANG gives 0 while the tool still runs. Once it is reaped, pid_ is cleared so that a
    // later kill cannot hit an unrelated process that was given the same number.
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    // A death by signal is reported as shells do it: SIGINT, number 2, becomes 130.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  pid_t pid_ = -1;
  int status_ = -1;
  std::string output_path_;
};

// perf stat in CSV mode: "<count>,,raw_syscalls:sys_enter,...".
long parse_perf_count(const std::string& out) {
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("raw_syscalls:sys_enter") == std::string::npos) continue;
    char* end = nullptr;
    long n = std::strtol(line.c_str(), &end, 10);
    // A line that starts with text instead of a number, as when perf could not count the event,
    // leaves end at the start and is skipped.
    if (end != line.c_str() && *end == ',') return n;
  }
  return -1;
}

// The same output's "<count>,,syscalls:sys_enter_<name>,..." lines, the
// named calls that were made, most frequent first.
std::vector<std::pair<std::string, long>> parse_perf_names(const std::string& out) {
  static const std::string k_prefix = "syscalls:sys_enter_";
  std::vector<std::pair<std::string, long>> named;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const auto at = line.find(k_prefix);
    if (at == std::string::npos) continue;
    char* end = nullptr;
    const long n = std::strtol(line.c_str(), &end, 10);
    if (end == line.c_str() || *end != ',' || n <= 0) continue;
    const auto name_end = line.find(',', at);
    // For "12,,syscalls:sys_enter_read,..." at is 4, the prefix is 19 long and name_end is 27, so
    // 4 characters, "read", are taken. Without a closing comma, substr stops at the line's end.
    named.emplace_back(line.substr(at + k_prefix.size(), name_end - at - k_prefix.size()), n);
  }
  std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return named;
}

// strace -c: the "total" row; its fourth column is the number of calls.
long parse_strace_total(const std::string& out) {
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream cols(line);
    std::vector<std::string> c;
    std::string w;
    while (cols >> w) c.push_back(w);
    // The errors column may be blank, so the row has five or six words. "100.00 0.000120 3 40
    // total" gives 40.
    if (c.size() >= 5 && c.back() == "total") return std::strtol(c[3].c_str(), nullptr, 10);
  }
  return -1;
}

}  // namespace

double cpu_seconds(pid_t pid) {
  clockid_t clock;
  timespec ts{};
  // Both calls report failure as nonzero, and a process that has gone ends here with -1.
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

namespace {

long status_kib(pid_t pid, const std::string& field) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  // The field is passed with its colon and must open the line; strtol then skips the padding and
  // stops at the unit, so "VmRSS:   5120 kB" gives 5120.
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  return -1;
}

}  // namespace

long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }

long peak_rss_kib(pid_t pid) { return status_kib(pid, "VmHWM:"); }

// The callback may run twice, under perf and again under strace, when perf starts but yields no
// count; chats then holds the second run's figure. It must therefore be repeatable.
SyscallCount count_syscalls(pid_t pid, const std::function<size_t()>& run) {
  SyscallCount count;
  const std::string p = std::to_string(pid);
  {
    // perf stat has no "attached" line; the daemon is idle in its wait
    // meanwhile, so the pause before the run counts nothing.
    AttachedTool perf({"perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-e", "syscalls:sys_enter_*", "-p", p});
    if (perf.started()) {
      std::this_thread::sleep_for(300ms);
      count.chats = run();
      // Leaves time for calls the process makes just after the last reply.
      std::this_thread::sleep_for(50ms);
      perf.finish();
      count.calls = parse_perf_count(perf.output());
      count.by_name = parse_perf_names(perf.output());
      if (count.calls >= 0) {
        count.tool = "perf";
        // 600 calls over 20 chats give 30; no chats gives -1 instead of a division by zero.
        count.per_chat = count.chats ? static_cast<double>(count.calls) / static_cast<double>(count.chats) : -1;
        return count;
      }
    }
  }
  AttachedTool strace({"strace", "-c", "-f", "-p", p});
  // Calls made before strace has attached would be missed, so the callback waits for that message
  // and is not run without it.
  if (!strace.started() || !strace.wait_for("attached", 5s)) return count;
  count.chats = run();
  std::this_thread::sleep_for(50ms);
  strace.finish();
  count.calls = parse_strace_total(strace.output());
  if (count.calls >= 0 && count.chats > 0) {
    count.tool = "strace";
    count.per_chat = static_cast<double>(count.calls) / static_cast<double>(count.chats);
  }
  return count;
}

std::vector<std::string> trace_syscalls(pid_t pid, const std::function<void()>& run,
                                        const std::vector<std::string>& extra) {
  std::vector<std::string> argv{"strace", "-f", "-s", "24"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"-p", std::to_string(pid)});
  AttachedTool strace(argv);
  if (!strace.started() || !strace.wait_for("attached", 5s)) return {};
  // strace's banner goes out before the first call is caught.
  std::this_thread::sleep_for(50ms);
  run();
  std::this_thread::sleep_for(50ms);
  strace.finish();
  std::vector<std::string> calls;
  std::istringstream lines(strace.output());
  std::string line;
  while (std::getline(lines, line)) {
    // strace's own notes, and the wait it was in when it let go.
    auto note = line.find("strace: ");
    // A note can follow call text on the same line, so only the part from the note on is cut; a
    // line that was all note becomes empty and is dropped.
    if (note != std::string::npos) line.erase(note);
    if (line.empty() || line.find("<detached ...>") != std::string::npos) continue;
    // A 150-character line becomes its first 107 characters and three dots, 110 in all.
    calls.push_back(line.size() > 110 ? line.substr(0, 107) + "..." : line);
  }
  return calls;
}

bool record_profile(pid_t pid, const std::string& path, const std::function<void()>& run) {
  AttachedTool perf({"perf", "record", "-g", "-o", path, "-p", std::to_string(pid)});
  if (!perf.started()) return false;
  // perf record prints nothing once attached; the process is idle meanwhile.
  std::this_thread::sleep_for(500ms);
  run();
  // perf completes its data file as it ends, so this wait has to come before the caller is told
  // the profile is there.
  perf.finish();
  return true;
}

std::string syscall_summary(pid_t pid, const std::function<void()>& run) {
  AttachedTool strace({"strace", "-c", "-f", "-p", std::to_string(pid)});
  if (!strace.started() || !strace.wait_for("attached", 5s)) return {};
  std::this_thread::sleep_for(50ms);
  run();
  std::this_thread::sleep_for(50ms);
  strace.finish();
  std::string summary;
  std::istringstream lines(strace.output());
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("strace: ", 0) != 0) summary += line + "\n";
  return summary;
}

}  // namespace bench
