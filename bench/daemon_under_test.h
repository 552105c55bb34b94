// One daemon binary started for a measurement, with its own temporary HOME,
// either detached (no flags: it forks away and closes its descriptors) or
// with --log (in the foreground, one journal line per chat appended to a
// file in its HOME). The essential proxy (bench/essential_proxy.cpp) starts
// the same way, in the foreground, as the same uid, listening in its HOME,
// given `proxy_args` (--libcurl for its libcurl mode).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace bench {

enum class Mode { detached, log, essential_proxy };
const char* mode_name(Mode mode);

// Call once, first: makes this process the reaper of the detached daemons
// it starts, and ends them (by pid) if it is interrupted.
void prepare_for_detached_daemons();

class DaemonUnderTest {
 public:
  // `env`: extra "NAME=value" entries for the daemon's environment.
  DaemonUnderTest(const std::string& binary, Mode mode, const std::vector<std::string>& proxy_args = {},
                  const std::vector<std::string>& env = {});
  ~DaemonUnderTest();  // stops the daemon (SIGTERM, then SIGKILL), by pid
  DaemonUnderTest(const DaemonUnderTest&) = delete;
  DaemonUnderTest& operator=(const DaemonUnderTest&) = delete;

  // True once the daemon answers on its socket and its pid is known.
  bool ok() const { return pid_ > 0; }
  // The process serving the socket: the detached grandchild, or the child.
  pid_t pid() const { return pid_; }
  const std::string& socket_path() const { return socket_path_; }
  // What the daemon said on standard error (nothing once detached; the
  // start of the journal file with --log).
  std::string diagnostics() const;

 private:
  e2e::TempHome home_;
  std::string socket_path_;
  std::unique_ptr<e2e::Daemon> launched_;
  Mode mode_;
  std::string journal_path_;
  pid_t pid_ = -1;
};

}  // namespace bench
