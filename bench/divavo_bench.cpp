// divavo_bench: what the daemon costs on top of a provider, for one or two
// daemon binaries side by side in one run.
//
// Small chats ("ping" from the user) go (a) through the daemon, one client
// connection per chat as real clients do, and (b) straight to the provider
// over HTTP/1.1 keep-alive connections. The provider is a tiny HTTP/1.1
// server inside this program that answers at once, on 127.0.0.1:8000 (the
// "vllm" row), so the figures show the daemon's own overhead:
//   - added latency at one client, p50 and p99, detached and with --log;
//   - daemon CPU per chat over the same runs (the process's CPU clock);
//   - system calls per chat with --log (perf, or strace when perf cannot);
//   - requests/s at 64 clients, as a share of the direct path;
//   - one 1 MiB user message: added latency and daemon CPU per request;
//   - resident memory of a fresh --log daemon, idle and after 19 rounds of
//     1000 clients at once.
//
// Build and run by hand (not a test), as root: the program makes a private
// network namespace, and the daemon refuses root so it runs as uid 65534:
//   cmake --build build --target divavo_bench -j2
//   sudo build/bench/divavo_bench [--daemon PATH] [--baseline PATH]
//        [--requests N] [--seconds S] [--big-requests N] [--rounds N]
//        [--clients N] [--repeat N] [--verbose]
// --daemon is the candidate (default: the daemon of this build); --baseline
// adds a column. Every run stops after N requests (default 20000) or S
// seconds (default 10), whichever comes first; each crowd round after S
// seconds. --verbose also lists the system calls of one chat, in order.
// --repeat N measures everything N times and ends with a table whose every
// number is the median over the N runs (this host's speed drifts between runs).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon_under_test.h"
#include "fast_provider.h"
#include "harness.h"
#include "measure.h"
#include "table.h"

namespace {

struct Options {
  bench::Settings settings;
  size_t repeat = 1;
  std::string candidate;
  std::string baseline;
};

void usage() {
  std::fprintf(stderr,
               "usage: divavo_bench [--daemon PATH] [--baseline PATH] [--requests N] [--seconds S]\n"
               "                    [--big-requests N] [--rounds N] [--clients N] [--repeat N] [--verbose]\n");
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--verbose") {
      o.settings.verbose = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    auto number = [value] { return std::strtoul(value, nullptr, 10); };
    if (flag == "--daemon") o.candidate = value;
    else if (flag == "--baseline") o.baseline = value;
    else if (flag == "--requests") o.settings.requests = number();
    else if (flag == "--seconds") o.settings.run_time = std::chrono::seconds(number());
    else if (flag == "--big-requests") o.settings.big_requests = number();
    else if (flag == "--rounds") o.settings.rounds = number();
    else if (flag == "--clients") o.settings.crowd = number();
    else if (flag == "--repeat") o.repeat = number();
    else return false;
  }
  o.settings.syscall_chats = std::min<size_t>(o.settings.requests, 2000);
  return o.repeat > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    usage();
    return 2;
  }
  if (!e2e::enter_test_network()) {
    std::fprintf(stderr, "divavo_bench must run as root (private network namespace, daemon as uid 65534)\n");
    return 1;
  }
  bench::prepare_for_detached_daemons();

  std::vector<bench::DaemonFigures> daemons;
  std::vector<std::string> binaries;
  auto add = [&](const char* name, const std::string& given, const std::string& runnable) {
    if (runnable.empty()) {
      std::fprintf(stderr, "cannot copy %s to a place uid 65534 can run it from\n", given.c_str());
      return false;
    }
    bench::DaemonFigures f;
    f.name = name;
    f.binary = given;
    daemons.push_back(f);
    binaries.push_back(runnable);
    return true;
  };
  if (!options.baseline.empty() && !add("baseline", options.baseline, e2e::reachable_copy(options.baseline)))
    return 1;
  bool own_build = options.candidate.empty();
  if (!add("candidate", own_build ? std::string("this build's divavo") : options.candidate,
           own_build ? e2e::daemon_binary() : e2e::reachable_copy(options.candidate)))
    return 1;

  bench::FastProvider provider;
  if (!provider.start()) return 1;
  const bench::Settings& s = options.settings;
  std::printf("small chats against a loopback provider answering at once; runs of at most %zu requests or %lld s\n\n",
              s.requests, static_cast<long long>(s.run_time.count() / 1000));
  std::fflush(stdout);

  std::vector<std::vector<bench::Row>> tables;
  for (size_t run = 0; run < options.repeat; ++run) {
    for (auto& d : daemons) {
      bench::DaemonFigures fresh;
      fresh.name = d.name;
      fresh.binary = d.binary;
      d = fresh;
    }
    bench::Measurements m(provider, s);
    bench::DirectFigures direct = m.direct();
    for (size_t i = 0; i < daemons.size(); ++i) m.detached_session(binaries[i], daemons[i]);
    for (size_t i = 0; i < daemons.size(); ++i) m.log_session(binaries[i], daemons[i]);
    for (size_t i = 0; i < daemons.size(); ++i) m.memory_session(binaries[i], daemons[i]);

    if (options.repeat > 1) std::printf("run %zu of %zu\n", run + 1, options.repeat);
    tables.push_back(bench::figure_rows(s, direct, daemons));
    bench::print_rows(tables.back(), daemons);
    bench::print_notes(s, daemons);
    bench::print_runs(m.runs());
    bench::print_traces(daemons);
    std::printf("\n");
  }
  if (options.repeat > 1) {
    std::vector<bench::Row> medians;
    for (size_t r = 0; r < tables.front().size(); ++r) {
      std::vector<bench::Row> same;
      for (const auto& t : tables) same.push_back(t[r]);
      medians.push_back(bench::median_row(same));
    }
    std::printf("the median of %zu runs\n", options.repeat);
    bench::print_rows(medians, daemons);
  }

  bool any_failed = false;
  for (const auto& d : daemons) any_failed = any_failed || d.failed;
  return any_failed ? 1 : 0;
}
