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
//     1000 clients at once;
//   - the reference comparison: the essential proxy (bench/essential_proxy.cpp,
//     the least work a chat needs), the same with libcurl as its HTTP client
//     (--libcurl) and each daemon, detached and with --log, taking turns over
//     rounds at 1 and 64 clients: CPU per chat, added p50 latency and
//     chats/s, each daemon's figures over each proxy's, and the system calls
//     per chat of each.
//
// Build and run by hand (not a test), as root: the program makes a private
// network namespace, and the daemon refuses root so it runs as uid 65534:
//   cmake --build build --target divavo_bench -j2
//   sudo build/bench/divavo_bench [--daemon PATH] [--baseline PATH]
//        [--requests N] [--seconds S] [--big-requests N] [--rounds N]
//        [--clients N] [--repeat N] [--verbose]
//        [--reference-only | --no-reference] [--reference-rounds N] [--reference-seconds S]
// --daemon is the candidate (default: the daemon of this build); --baseline
// adds a column. Every run stops after N requests (default 20000) or S
// seconds (default 10), whichever comes first; each crowd round after S
// seconds. --verbose also lists the system calls of one chat, in order.
// --repeat N measures everything N times and ends with a table whose every
// number is the median over the N runs (this host's speed drifts between runs).
// The reference comparison runs last, once, over --reference-rounds rounds
// (default 8, at least 5) of runs of N requests or --reference-seconds
// (default 2); --reference-only runs only it, --no-reference skips it.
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
  bool figures = true;
  bool reference = true;
  std::string candidate;
  std::string baseline;
};

void usage() {
  std::fprintf(stderr,
               "usage: divavo_bench [--daemon PATH] [--baseline PATH] [--requests N] [--seconds S]\n"
               "                    [--big-requests N] [--rounds N] [--clients N] [--repeat N] [--verbose]\n"
               "                    [--reference-only | --no-reference] [--reference-rounds N (>= 5)]\n"
               "                    [--reference-seconds S]\n");
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--verbose") {
      o.settings.verbose = true;
      continue;
    }
    if (flag == "--reference-only" || flag == "--no-reference") {
      (flag == "--reference-only" ? o.figures : o.reference) = false;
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
    else if (flag == "--reference-rounds") o.settings.reference_rounds = number();
    else if (flag == "--reference-seconds") o.settings.reference_time = std::chrono::seconds(number());
    else return false;
  }
  o.settings.syscall_chats = std::min<size_t>(o.settings.requests, 2000);
  return o.repeat > 0 && o.settings.reference_rounds >= 5 && (o.figures || o.reference) &&
         o.settings.reference_time.count() > 0;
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
  if (options.figures)
    std::printf("small chats against a loopback provider answering at once; runs of at most %zu requests or %lld s\n\n",
                s.requests, static_cast<long long>(s.run_time.count() / 1000));
  else
    for (const auto& d : daemons) std::printf("%s: %s\n", d.name.c_str(), d.binary.c_str());
  std::fflush(stdout);

  std::vector<std::vector<bench::Row>> tables;
  for (size_t run = 0; options.figures && run < options.repeat; ++run) {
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
  if (options.figures && options.repeat > 1) {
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
  if (options.reference) {
    std::vector<bench::ReferenceProgram> programs(3);
    programs[0].name = "direct";
    programs[1].name = "essential proxy";
    programs[1].binary = e2e::reachable_copy(ESSENTIAL_PROXY_BINARY);
    programs[1].mode = bench::Mode::essential_proxy;
    programs[2] = programs[1];
    programs[2].name = "essential proxy, libcurl";
    programs[2].proxy_args = {"--libcurl"};
    for (size_t i = 0; i < daemons.size(); ++i)
      for (bench::Mode mode : {bench::Mode::detached, bench::Mode::log}) {
        bench::ReferenceProgram p;
        p.name = daemons[i].name + ", " + bench::mode_name(mode);
        p.binary = binaries[i];
        p.mode = mode;
        programs.push_back(p);
      }
    bench::Measurements m(provider, s);
    for (size_t round = 0; round < s.reference_rounds; ++round) m.reference_round(programs, round);
    bench::print_reference(s, programs);
    for (const auto& p : programs) any_failed = any_failed || p.failed;
  }
  for (const auto& d : daemons) any_failed = any_failed || d.failed;
  return any_failed ? 1 : 0;
}
