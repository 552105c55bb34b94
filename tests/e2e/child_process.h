// Starting a program under test as a child of the test process: the daemon
// (harness_daemon.cpp), the user tools and the bridge (tests/tools), and the
// daemons the benches measure. One copy of the fork, identity and clean-up
// steps, so every child gets all of them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace e2e {

// A copy of `binary` in a fresh root-owned 0755 directory under /tmp, so the
// daemon's uid can execute it (the checkout may sit in a 0700 home). Made
// once per binary and process; removed when the process that made it exits.
// Falls back to `binary` itself when it cannot be copied.
const std::string& reachable_copy(const std::string& binary);

// "NAME=value" for each sanitizer runtime setting this process has: passed on
// so a sanitized build behaves the same under the tests as elsewhere.
std::vector<std::string> sanitizer_settings();

struct ChildLaunch {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;   // the whole environment, "NAME=value"
  int stdin_fd = -1;              // each becomes 0, 1, 2 in the child
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool as_daemon_user = false;    // setgroups/setgid/setuid to daemon_uid()
  std::string cwd;                // empty: the test's own
  std::optional<unsigned long> open_files_limit;  // RLIMIT_NOFILE's soft limit
};

// Forks and execs `launch`; the child's pid, or -1. The child keeps no other
// descriptor of the test, starts with default signal handling, and dies with
// the test process. When a step before exec fails it exits with 123 (limit),
// 124 (cwd), 125 (the test already gone), 126 (identity) or 127 (exec).
pid_t spawn_child(const ChildLaunch& launch);

}  // namespace e2e
