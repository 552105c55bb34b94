// slow_rows: small chats to a slow local model server (every answer held
// --slow-ms, default 200 ms, over HTTP/1.1: each chat holds a connection),
// straight to it and through the daemon with the "vllm" row's connection
// setting (DIVAVO_VLLM_CONNECTIONS) unset, at 64 and at 256, at 64 and 256
// clients. For each: chats per second (median of the rounds, with the lowest
// and highest), its share of the direct rate, and the most chats in flight at
// the server at once. The configurations take turns within each round, so
// the host's drift falls on all of them alike.
//
// Build and run by hand (not a test), as root (a private network namespace;
// the daemon runs as uid 65534), pinned:
//   cmake --build build --target slow_rows -j4
//   sudo taskset -c 0-5 build/bench/slow_rows [--daemon PATH] [--baseline PATH]
//        [--slow-ms N] [--seconds S] [--rounds N]
// --baseline adds that daemon binary, unset only (an older build knows no setting).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemon_under_test.h"
#include "fast_provider.h"
#include "harness.h"
#include "load.h"

namespace {

struct Options {
  std::string candidate;
  std::string baseline;
  int slow_ms = 200;
  int seconds = 4;
  int rounds = 3;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--daemon") o.candidate = value;
    else if (flag == "--baseline") o.baseline = value;
    else if (flag == "--slow-ms") o.slow_ms = std::atoi(value);
    else if (flag == "--seconds") o.seconds = std::atoi(value);
    else if (flag == "--rounds") o.rounds = std::atoi(value);
    else return false;
  }
  return argc % 2 == 1 && o.slow_ms > 0 && o.seconds > 0 && o.rounds > 0;
}

struct Config {
  std::string name;
  std::string binary;   // empty: straight to the server
  std::string setting;  // DIVAVO_VLLM_CONNECTIONS, empty: unset
  std::vector<double> rates;
  std::vector<int> peaks;
  size_t errors = 0;
};

template <typename T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: slow_rows [--daemon PATH] [--baseline PATH] [--slow-ms N] [--seconds S] [--rounds N]\n");
    return 2;
  }
  if (!e2e::enter_test_network()) {
    std::fprintf(stderr, "slow_rows must run as root (private network namespace, daemon as uid 65534)\n");
    return 1;
  }
  bench::prepare_for_detached_daemons();
  const std::string candidate = o.candidate.empty() ? e2e::daemon_binary() : e2e::reachable_copy(o.candidate);
  const std::string baseline = o.baseline.empty() ? std::string() : e2e::reachable_copy(o.baseline);
  if (candidate.empty() || (!o.baseline.empty() && baseline.empty())) {
    std::fprintf(stderr, "cannot copy a daemon to a place uid 65534 can run it from\n");
    return 1;
  }

  bench::FastProvider server;
  server.set_answer_delay_ms(o.slow_ms);
  if (!server.start()) return 1;
  const bench::Chat chat = bench::small_chat();
  std::printf("a local server answering each chat after %d ms over HTTP/1.1; %d rounds of %d s per figure\n\n",
              o.slow_ms, o.rounds, o.seconds);

  for (int clients : {64, 256}) {
    std::vector<Config> configs;
    configs.push_back({"direct", "", "", {}, {}, 0});
    if (!baseline.empty()) configs.push_back({"baseline, unset", baseline, "", {}, {}, 0});
    configs.push_back({"divavo, unset", candidate, "", {}, {}, 0});
    configs.push_back({"divavo, 64", candidate, "64", {}, {}, 0});
    configs.push_back({"divavo, 256", candidate, "256", {}, {}, 0});
    for (int round = 0; round < o.rounds; ++round) {
      for (Config& c : configs) {
        const bench::Limits limits{size_t{1} << 40, std::chrono::seconds(o.seconds)};
        bench::RunResult r;
        if (c.binary.empty()) {
          server.reset_peak();
          r = bench::run_load(clients, limits, [&chat] {
            auto conn = std::make_shared<bench::DirectConnection>();
            return bench::Worker([conn, &chat] { return conn->chat(chat.direct_request); });
          });
        } else {
          std::vector<std::string> env;
          if (!c.setting.empty()) env.push_back("DIVAVO_VLLM_CONNECTIONS=" + c.setting);
          bench::DaemonUnderTest daemon(c.binary, bench::Mode::detached, {}, env);
          if (!daemon.ok()) {
            std::fprintf(stderr, "%s did not start: %s\n", c.name.c_str(), daemon.diagnostics().c_str());
            return 1;
          }
          const std::string socket = daemon.socket_path();
          server.reset_peak();
          r = bench::run_load(clients, limits, [&socket, &chat] {
            return bench::Worker([&socket, &chat] { return bench::chat_through_daemon(socket, chat.daemon_frame); });
          });
        }
        c.rates.push_back(static_cast<double>(r.done - r.errors) / r.seconds);
        c.peaks.push_back(server.peak_in_flight());
        c.errors += r.errors;
      }
    }
    const double direct = median(configs.front().rates);
    std::printf("%d clients          chats/s (lowest-highest)   of direct   peak in flight   errors\n", clients);
    for (const Config& c : configs) {
      const auto [low, high] = std::minmax_element(c.rates.begin(), c.rates.end());
      std::printf("  %-16s %9.1f (%.1f-%.1f) %10.1f %% %12d %12zu\n", c.name.c_str(), median(c.rates), *low, *high,
                  100.0 * median(c.rates) / direct, median(c.peaks), c.errors);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}
