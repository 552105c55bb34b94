// The measurements behind each figure: the direct path once, then each
// daemon binary in three sessions (detached, --log, and a fresh --log daemon
// for memory), the sessions of the binaries interleaved so that a change in
// the machine's load falls on both alike. Then the reference comparison:
// rounds in which the direct path, the essential proxy and each daemon
// binary (detached and with --log) take turns, in an order that rotates.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "daemon_under_test.h"
#include "fast_provider.h"
#include "load.h"
#include "probes.h"

namespace bench {

struct Settings {
  size_t requests = 20000;                  // per run of small chats
  std::chrono::milliseconds run_time{10000};  // per run, and per crowd round
  size_t syscall_chats = 2000;              // chats in the counted run
  size_t big_requests = 30;                 // runs of the 1 MiB message
  size_t big_len = 1 << 20;
  size_t rounds = 19;
  size_t crowd = 1000;
  int many_clients = 64;
  bool verbose = false;  // also trace the system calls of one small and one 1 MiB chat
  size_t reference_rounds = 8;
  std::chrono::milliseconds reference_time{2000};  // per run of the reference comparison
};

// Every run, as the old two-path table showed it, for the log after the table.
struct LoggedRun {
  std::string path;
  std::string what;
  int concurrency;
  RunResult result;
};

struct DirectFigures {
  RunResult one_client;
  RunResult many_clients;
  RunResult big;
};

struct DaemonFigures {
  std::string name;    // "baseline", "candidate"
  std::string binary;  // as given on the command line
  bool failed = false;
  std::string failure;
  RunResult one_client_detached;
  double cpu_us_detached = -1;
  RunResult one_client_log;
  double cpu_us_log = -1;
  SyscallCount syscalls;  // --log
  std::vector<std::string> one_chat_calls;   // --verbose
  std::string big_chat_summary;              // --verbose
  RunResult many_clients;  // --log
  RunResult big;           // --log
  double big_cpu_ms = -1;
  long rss_idle_kib = -1;
  long rss_after_crowd_kib = -1;
  CrowdResult crowd;  // summed over the rounds
};

// One round of one program in the reference comparison. CPU is the
// program's process CPU over the run divided by its chats; -1 when unknown.
struct ReferenceRound {
  RunResult one_client;
  RunResult many_clients;
  double cpu_us_one = -1;
  double cpu_us_many = -1;
};

// The direct path (no binary), the essential proxy in one of its modes or a
// daemon binary in one mode.
struct ReferenceProgram {
  std::string name;    // "direct", "essential proxy", "candidate, --log", ...
  std::string binary;  // runnable path; empty for the direct path
  Mode mode = Mode::log;
  std::vector<std::string> proxy_args;  // the essential proxy's flags
  bool failed = false;
  std::string failure;
  std::vector<ReferenceRound> rounds;  // one per round, in round order
  SyscallCount syscalls;               // at 1 client, counted once, after the first round's runs
  bool is_direct() const { return binary.empty(); }
};

class Measurements {
 public:
  Measurements(FastProvider& provider, Settings settings) : provider_(provider), settings_(settings) {}

  DirectFigures direct();
  // Each session fills its part of `figures` or marks it failed.
  void detached_session(const std::string& binary, DaemonFigures& figures);
  void log_session(const std::string& binary, DaemonFigures& figures);
  void memory_session(const std::string& binary, DaemonFigures& figures);
  // One round of the reference comparison: each program once, starting with
  // program `round` (mod their number), each fresh in its own HOME.
  void reference_round(std::vector<ReferenceProgram>& programs, size_t round);

  const std::vector<LoggedRun>& runs() const { return runs_; }

 private:
  RunResult through_daemon(const std::string& socket_path, int concurrency, const std::string& frame,
                           size_t requests);
  void reference_run(ReferenceProgram& program);
  RunResult logged(const std::string& path, const std::string& what, int concurrency, RunResult r);

  FastProvider& provider_;
  Settings settings_;
  Chat small_ = small_chat();
  Chat big_ = chat_with_message(settings_.big_len);
  std::vector<LoggedRun> runs_;
};

}  // namespace bench
