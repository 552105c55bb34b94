// Readings taken from outside a running daemon: CPU time, resident memory,
// and the system calls it makes (counted by perf or strace, both attached
// by pid for the length of a counted run).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// CPU time (user + system, every thread) the process has used, in seconds,
// to the nanosecond: the clock behind /proc/PID/stat's utime + stime
// without its tick rounding. Negative if the process cannot be read.
double cpu_seconds(pid_t pid);

// VmRSS from /proc/PID/status in KiB, -1 if unreadable.
long rss_kib(pid_t pid);
// VmHWM, the highest VmRSS the process has had, likewise.
long peak_rss_kib(pid_t pid);

// System calls the process makes while `run` runs; `run` returns how many
// chats it made. per_chat is negative when neither tool could count.
struct SyscallCount {
  double per_chat = -1;
  long calls = 0;
  size_t chats = 0;
  std::string tool;  // "perf" or "strace"
  // Calls by name, most frequent first (perf only).
  std::vector<std::pair<std::string, long>> by_name;
};
SyscallCount count_syscalls(pid_t pid, const std::function<size_t()>& run);

// The system calls the process makes while `run` runs, one line each, in
// order, as strace prints them (arguments shortened; `extra` adds strace
// options, such as "-tt" for times). Empty if strace fails.
std::vector<std::string> trace_syscalls(pid_t pid, const std::function<void()>& run,
                                        const std::vector<std::string>& extra = {});

// perf record -g of the process while `run` runs, written to `path`; false
// (and `run` not run) when perf cannot be started.
bool record_profile(pid_t pid, const std::string& path, const std::function<void()>& run);

// strace -c's table (calls and errors by name) of what the process does
// while `run` runs. Empty if strace fails.
std::string syscall_summary(pid_t pid, const std::function<void()>& run);

}  // namespace bench
