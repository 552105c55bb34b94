// Runs divavo-client and divavo-usage as programs for the end-to-end tests:
// as the daemon's user when the tests run as root (the way a user runs them),
// with an explicit environment, standard input, and a time limit.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace tools_test {

struct tool_run {
  int status = -1;  // exit status, 128+N when killed by signal N, -1 when it timed out
  std::string out;
  std::string err;
  // When each piece of standard output arrived (time since the start) and
  // how long the output then was: tells a streamed answer from a whole one.
  std::vector<std::pair<e2e::ms, size_t>> out_arrivals;
};

struct tool_launch {
  std::string binary;              // a path from e2e::reachable_copy()
  std::vector<std::string> args;   // argv[1..]
  std::vector<std::string> env;    // the whole environment, "NAME=value"
  std::string input;               // standard input, then end of input
  bool keep_credentials = false;   // run as the test's own user, even as root
};

tool_run run_tool(const tool_launch& launch, e2e::ms timeout = e2e::ms(30000));

}  // namespace tools_test
