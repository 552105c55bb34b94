// idle_latency: what a chat costs when it comes after a quiet spell, the
// case of a user's first message (and of a spaced stream's first delta):
// every process on the way has gone idle, its core may be halted and its
// caches cold.
//
// The fast provider (127.0.0.1:8000, answers at once) serves every path:
// direct (a keep-alive connection), the essential proxy
// (bench/essential_proxy.cpp, only the essential work), the same with
// libcurl, the daemon of this build and, with --baseline, a second daemon.
// In every round each path does --samples chats, each after --quiet-ms of
// quiet, taking turns in an order that rotates per chat. Per path it prints
// medians over the rounds (min - max) of: the p50 of a chat's time (connect
// to the whole reply; direct: request to the whole answer), that p50 less
// the direct one (what the path adds), the program's minor page faults and
// CPU per chat. With --quiet-ms 0 the same back to back (hot caches).
//
// --awake holds /dev/cpu_dma_latency at 0 while it runs, so that idle cores
// poll instead of halting (the kernel drops the request when the file is
// closed, at exit): the difference shows what waking a halted core costs.
//
// Build and run by hand (not a test), as root (a private network namespace;
// the daemons run as uid 65534):
//   cmake --build build --target idle_latency -j4
//   sudo taskset -c 2-5 build/bench/idle_latency [--daemon PATH] [--baseline PATH]
//        [--rounds N] [--samples N] [--quiet-ms MS] [--warm N] [--awake]
// --warm: chats per path before the rounds (default 50); past 256 the
// daemon's heap trim is due after a second of quiet.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_under_test.h"
#include "fast_provider.h"
#include "harness.h"
#include "load.h"
#include "probes.h"

namespace {

struct Options {
  size_t rounds = 5;
  size_t samples = 10;
  int quiet_ms = 500;
  size_t warm = 50;  // chats per path before the rounds
  bool awake = false;
  std::string binary;
  std::string baseline;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--awake") {
      o.awake = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (flag == "--daemon")
      o.binary = value;
    else if (flag == "--baseline")
      o.baseline = value;
    else if (flag == "--rounds")
      o.rounds = std::strtoul(value.c_str(), nullptr, 10);
    else if (flag == "--samples")
      o.samples = std::strtoul(value.c_str(), nullptr, 10);
    else if (flag == "--warm")
      o.warm = std::strtoul(value.c_str(), nullptr, 10);
    else if (flag == "--quiet-ms")
      o.quiet_ms = std::atoi(value.c_str());
    else
      return false;
  }
  return o.rounds > 0 && o.samples > 0 && o.quiet_ms >= 0;
}

// Minor page faults of `pid` so far (field 10 of /proc/PID/stat), -1 unknown.
long minor_faults(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  const size_t close = line.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 10 && rest >> field; ++i)
    if (i == 10) return std::atol(field.c_str());
  return -1;
}

double median_of(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figure {
  std::vector<double> values;
  void print(const char* label, const char* unit) const {
    if (values.empty()) {
      std::printf("  %-44s %10s\n", label, "-");
      return;
    }
    auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    std::printf("  %-44s %10.1f %-3s (%.1f - %.1f)\n", label, median_of(values), unit, *lo, *hi);
  }
};

struct Path {
  std::string name;
  std::unique_ptr<bench::DaemonUnderTest> program;  // null: direct
  std::unique_ptr<bench::DirectConnection> direct;
  std::vector<double> round_us;  // this round's chat times
  double faults = 0, cpu = 0;    // this round's sums
  Figure p50, added, faults_per_chat, cpu_per_chat;
  size_t errors = 0;
};

// One chat on `path`, timed; its faults and CPU added to the round's sums.
void one_chat(Path& path, const bench::Chat& chat) {
  const pid_t pid = path.program ? path.program->pid() : -1;
  const long f0 = pid > 0 ? minor_faults(pid) : 0;
  const double c0 = pid > 0 ? bench::cpu_seconds(pid) : 0;
  const auto t0 = std::chrono::steady_clock::now();
  const bool ok = path.program ? bench::chat_through_daemon(path.program->socket_path(), chat.daemon_frame)
                               : path.direct->chat(chat.direct_request);
  const auto t1 = std::chrono::steady_clock::now();
  if (!ok) {
    ++path.errors;
    return;
  }
  path.round_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  if (pid > 0) {
    path.faults += static_cast<double>(minor_faults(pid) - f0);
    path.cpu += (bench::cpu_seconds(pid) - c0) * 1e6;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: idle_latency [--daemon PATH] [--baseline PATH] [--rounds N] [--samples N]\n"
                 "                    [--quiet-ms MS] [--warm N] [--awake]\n");
    return 2;
  }
  if (!e2e::enter_test_network()) {
    std::fprintf(stderr, "idle_latency must run as root (private network namespace, daemon as uid 65534)\n");
    return 1;
  }
  int awake_fd = -1;
  if (o.awake) {
    awake_fd = open("/dev/cpu_dma_latency", O_WRONLY | O_CLOEXEC);
    const int32_t zero = 0;
    if (awake_fd < 0 || write(awake_fd, &zero, sizeof zero) != sizeof zero) {
      std::fprintf(stderr, "cannot hold /dev/cpu_dma_latency at 0\n");
      return 1;
    }
  }
  bench::prepare_for_detached_daemons();
  bench::FastProvider provider;
  if (!provider.start()) return 1;

  std::vector<Path> paths;
  paths.emplace_back();
  paths.back().name = "direct";
  paths.back().direct = std::make_unique<bench::DirectConnection>();
  auto add_program = [&](const std::string& name, const std::string& binary, bench::Mode mode,
                         std::vector<std::string> args = {}) {
    if (binary.empty()) return false;
    auto p = std::make_unique<bench::DaemonUnderTest>(binary, mode, args);
    if (!p->ok()) {
      std::fprintf(stderr, "%s did not start: %s\n", name.c_str(), p->diagnostics().c_str());
      return false;
    }
    paths.emplace_back();
    paths.back().name = name;
    paths.back().program = std::move(p);
    return true;
  };
  const std::string proxy = e2e::reachable_copy(ESSENTIAL_PROXY_BINARY);
  if (!add_program("essential proxy", proxy, bench::Mode::essential_proxy) ||
      !add_program("essential proxy, libcurl", proxy, bench::Mode::essential_proxy, {"--libcurl"}) ||
      !add_program("daemon", o.binary.empty() ? e2e::daemon_binary() : e2e::reachable_copy(o.binary),
                   bench::Mode::detached) ||
      (!o.baseline.empty() && !add_program("baseline", e2e::reachable_copy(o.baseline), bench::Mode::detached)))
    return 1;

  const bench::Chat chat = bench::small_chat();
  // Warm every path: connections to the provider, libcurl's caches.
  for (size_t i = 0; i < o.warm; ++i)
    for (auto& p : paths) one_chat(p, chat);
  for (auto& p : paths) p.errors = 0;

  std::printf("small chats after %d ms of quiet, %zu rounds of %zu per path%s\n\n", o.quiet_ms, o.rounds,
              o.samples, o.awake ? ", idle cores kept polling (/dev/cpu_dma_latency 0)" : "");
  std::fflush(stdout);
  for (size_t round = 0; round < o.rounds; ++round) {
    for (auto& p : paths) {
      p.round_us.clear();
      p.faults = p.cpu = 0;
    }
    for (size_t i = 0; i < o.samples; ++i)
      for (size_t k = 0; k < paths.size(); ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(o.quiet_ms));
        one_chat(paths[(k + i + round) % paths.size()], chat);
      }
    const double direct_p50 = median_of(paths[0].round_us);
    std::printf("round %zu:", round + 1);
    for (auto& p : paths) {
      const double p50 = median_of(p.round_us);
      const double n = static_cast<double>(p.round_us.size());
      p.p50.values.push_back(p50);
      std::printf(" %s %.0f us;", p.name.c_str(), p50);
      if (!p.program || n == 0) continue;
      p.added.values.push_back(p50 - direct_p50);
      p.faults_per_chat.values.push_back(p.faults / n);
      p.cpu_per_chat.values.push_back(p.cpu / n);
    }
    std::printf("\n");
    std::fflush(stdout);
  }

  std::printf("\nmedians over %zu rounds (min - max)\n", o.rounds);
  size_t errors = 0;
  for (const auto& p : paths) {
    std::printf("%s\n", p.name.c_str());
    p.p50.print("chat p50", "us");
    if (p.program) {
      p.added.print("added over direct, p50", "us");
      p.faults_per_chat.print("minor page faults per chat", "");
      p.cpu_per_chat.print("CPU per chat (process CPU clock)", "us");
    }
    errors += p.errors;
  }
  std::printf("  failed chats: %zu\n", errors);
  if (awake_fd >= 0) close(awake_fd);
  return errors == 0 ? 0 : 1;
}
