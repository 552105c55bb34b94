// chat_cost: what one small chat costs the daemon with --log at many clients
// at once (64 by default), for daemon binaries side by side in one run:
// its CPU time per chat and, with --allocs, its calls into the allocator per
// chat (malloc, calloc, realloc and free, counted by perf on uprobes in
// libc, in a run of their own since the probes slow every call).
//
// Build and run by hand (not a test), as root, like divavo_bench:
//   cmake --build build --target chat_cost -j2
//   sudo build/bench/chat_cost [--allocs] [--requests N] [--clients N]
//        [--repeat N] [--full] [--format openai|anthropic]... [--https]
//        [--syscalls] DAEMON...
// The daemons take turns in every one of the N repeats; the table shows the
// median over them with the smallest and largest value. --full sends the
// chat as a whole full-mode request (no "format"); each --format adds, for
// the last daemon only, the full-mode chat in that API's shape, taking its
// turn in every repeat too. --https sends the chats to "openai" over HTTPS
// (HTTP/2) instead: the fake providers of tests/fakes under a throw-away CA
// the daemon trusts (SSL_CERT_FILE), answering the same completion; node is
// then the slower side, so the rate says little, the CPU per chat still
// does. --syscalls prints strace's table of 200 chats per daemon.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_under_test.h"
#include "fake_providers.h"
#include "fast_provider.h"
#include "harness.h"
#include "load.h"
#include "probes.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

const char* const k_libc = "/lib/x86_64-linux-gnu/libc.so.6";
const char* const k_alloc_functions[] = {"malloc", "calloc", "realloc", "free"};

struct Options {
  size_t requests = 20000;
  int clients = 64;
  size_t repeat = 3;
  bool allocs = false;
  bool full = false;
  bool https = false;
  bool syscalls = false;
  std::vector<std::string> env;  // the daemon's extra environment
  std::vector<std::string> formats;
  std::vector<std::string> daemons;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--allocs") {
      o.allocs = true;
    } else if (flag == "--full") {
      o.full = true;
    } else if (flag == "--https") {
      o.https = true;
    } else if (flag == "--syscalls") {
      o.syscalls = true;
    } else if (flag == "--format") {
      if (i + 1 >= argc) return false;
      o.formats.emplace_back(argv[++i]);
      if (o.formats.back() != "openai" && o.formats.back() != "anthropic") return false;
    } else if (flag.rfind("--", 0) == 0) {
      if (i + 1 >= argc) return false;
      const unsigned long n = std::strtoul(argv[++i], nullptr, 10);
      if (flag == "--requests") o.requests = n;
      else if (flag == "--clients") o.clients = static_cast<int>(n);
      else if (flag == "--repeat") o.repeat = n;
      else return false;
    } else {
      o.daemons.push_back(flag);
    }
  }
  return !o.daemons.empty() && o.repeat > 0 && o.clients > 0 && o.requests > 0;
}

// A command run to its end, its output discarded; its exit status.
int run_quietly(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int status = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The uprobes on libc's allocator, named chatcost:<function>, for as long as
// the object lives.
struct AllocProbes {
  bool ok = true;
  AllocProbes() {
    for (const char* f : k_alloc_functions) {
      run_quietly({"perf", "probe", "-q", "-d", std::string("chatcost:") + f});
      if (run_quietly({"perf", "probe", "-q", "-x", k_libc, "-a", std::string("chatcost:") + f + "=" + f}) != 0)
        ok = false;
    }
  }
  ~AllocProbes() {
    for (const char* f : k_alloc_functions) run_quietly({"perf", "probe", "-q", "-d", std::string("chatcost:") + f});
  }
};

// perf stat attached to `pid` on the probes while `run` runs; the calls per
// probe in k_alloc_functions' order, empty when perf failed.
std::vector<long> count_alloc_calls(pid_t pid, const std::function<void()>& run) {
  char path[] = "/tmp/chat-cost-perf-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  close(fd);
  std::string events;
  for (const char* f : k_alloc_functions) events += std::string(events.empty() ? "" : ",") + "chatcost:" + f;
  std::vector<std::string> argv = {"perf", "stat", "-x", ",", "-o", path, "-e", events, "-p", std::to_string(pid)};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t perf = -1;
  if (posix_spawnp(&perf, args[0], nullptr, nullptr, args.data(), environ) != 0) return {};
  std::this_thread::sleep_for(500ms);  // perf attaches
  run();
  kill(perf, SIGINT);
  waitpid(perf, nullptr, 0);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  std::vector<long> counts;
  for (const char* f : k_alloc_functions) {
    const std::string name = std::string("chatcost:") + f;
    std::istringstream lines(text.str());
    std::string line;
    long n = -1;
    while (std::getline(lines, line))
      if (line.find("," + name + ",") != std::string::npos) n = std::strtol(line.c_str(), nullptr, 10);
    counts.push_back(n);
  }
  return counts;
}

struct Sample {
  double cpu_us = -1;       // daemon CPU per chat
  double per_second = 0;    // chats per second
  std::vector<double> allocs_per_chat;  // by k_alloc_functions
};

// The request of one measured run: a frame, and for a full-mode answer what it holds.
struct Request {
  std::string frame;
  std::string must_hold;  // empty: the plain reply
};

bench::RunResult chats(const std::string& socket_path, const Request& request, int clients, size_t requests) {
  return bench::run_load(clients, {requests, 30s}, [&socket_path, &request] {
    return bench::Worker(
        [&socket_path, &request] { return bench::chat_through_daemon(socket_path, request.frame, request.must_hold); });
  });
}

Sample measure(const std::string& binary, const Options& o, const Request& request) {
  Sample s;
  bench::DaemonUnderTest daemon(binary, bench::Mode::log, {}, o.env);
  if (!daemon.ok()) {
    std::fprintf(stderr, "%s did not start: %s\n", binary.c_str(), daemon.diagnostics().c_str());
    return s;
  }
  chats(daemon.socket_path(), request, o.clients, 500);  // warm-up
  const double cpu0 = bench::cpu_seconds(daemon.pid());
  bench::RunResult r = chats(daemon.socket_path(), request, o.clients, o.requests);
  const double cpu1 = bench::cpu_seconds(daemon.pid());
  if (r.errors > 0) std::fprintf(stderr, "%s: %zu chats failed\n", binary.c_str(), r.errors);
  if (r.done > 0 && cpu0 >= 0 && cpu1 >= 0) s.cpu_us = (cpu1 - cpu0) * 1e6 / static_cast<double>(r.done);
  s.per_second = r.per_second();
  if (o.syscalls)
    std::printf("%s, 200 chats:\n%s\n", binary.c_str(),
                bench::syscall_summary(daemon.pid(), [&] { chats(daemon.socket_path(), request, o.clients, 200); }).c_str());
  if (o.allocs) {
    const size_t counted = std::min<size_t>(o.requests, 5000);
    size_t done = 0;
    std::vector<long> calls =
        count_alloc_calls(daemon.pid(), [&] { done = chats(daemon.socket_path(), request, o.clients, counted).done; });
    for (long c : calls) s.allocs_per_chat.push_back(c >= 0 && done > 0 ? static_cast<double>(c) / done : -1);
  }
  return s;
}

// "median (min–max)" of the values.
std::string summary(std::vector<double> v, const char* format) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x < 0; }), v.end());
  if (v.empty()) return "—";
  std::sort(v.begin(), v.end());
  const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  char text[128];
  char f[64];
  std::snprintf(f, sizeof f, "%s (%s–%s)", format, format, format);
  std::snprintf(text, sizeof text, f, median, v.front(), v.back());
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: chat_cost [--allocs] [--requests N] [--clients N] [--repeat N] [--full]\n"
                 "                 [--format openai|anthropic]... DAEMON...\n");
    return 2;
  }
  if (!e2e::enter_test_network()) {
    std::fprintf(stderr, "chat_cost must run as root (private network namespace, daemon as uid 65534)\n");
    return 1;
  }
  bench::prepare_for_detached_daemons();
  std::vector<std::string> runnable;
  for (const auto& d : o.daemons) {
    runnable.push_back(e2e::reachable_copy(d));
    if (runnable.back().empty()) {
      std::fprintf(stderr, "cannot copy %s to a place uid 65534 can run it from\n", d.c_str());
      return 1;
    }
  }
  std::unique_ptr<AllocProbes> probes;
  if (o.allocs) {
    probes = std::make_unique<AllocProbes>();
    if (!probes->ok) {
      std::fprintf(stderr, "perf probe could not set uprobes on %s\n", k_libc);
      return 1;
    }
  }
  bench::FastProvider provider;
  std::unique_ptr<e2e::TestCa> ca;
  std::unique_ptr<e2e::FakeProviders> fakes;
  if (o.https) {
    ca = std::make_unique<e2e::TestCa>();
    fakes = ca->ok() ? std::make_unique<e2e::FakeProviders>(*ca) : nullptr;
    e2e::ProviderReply answer;
    answer.body = bench::k_answer;
    if (fakes == nullptr || !fakes->start() ||
        !fakes->script({"api.openai.com", 443, "/v1/chat/completions", "POST"}, answer)) {
      std::fprintf(stderr, "the fake providers did not start\n");
      return 1;
    }
    o.env = {"SSL_CERT_FILE=" + ca->ca_pem()};
  } else if (!provider.start()) {
    return 1;
  }
  // One row per daemon, then one per format for the last daemon.
  struct Row {
    std::string label;
    std::string binary;
    Request request;
  };
  std::vector<Row> rows;
  Request plain_or_full = o.full ? Request{bench::small_full_chat("").daemon_frame, bench::full_answer_mark("")}
                                 : Request{bench::small_chat().daemon_frame, ""};
  if (o.https) {
    const std::string vllm = R"("provider":"vllm")";
    std::string payload = plain_or_full.frame.substr(4);
    payload.replace(payload.find(vllm), vllm.size(), R"("provider":"openai")");
    plain_or_full.frame = e2e::frame(payload);
  }
  for (size_t i = 0; i < o.daemons.size(); ++i) rows.push_back({o.daemons[i], runnable[i], plain_or_full});
  for (const auto& f : o.formats)
    rows.push_back({o.daemons.back() + ", format " + f, runnable.back(),
                    {bench::small_full_chat(f).daemon_frame, bench::full_answer_mark(f)}});

  std::vector<std::vector<Sample>> samples(rows.size());
  for (size_t run = 0; run < o.repeat; ++run)
    for (size_t i = 0; i < rows.size(); ++i) samples[i].push_back(measure(rows[i].binary, o, rows[i].request));

  std::printf("small %schats with --log at %d clients over %s, runs of %zu chats, median (min–max) of %zu runs\n\n",
              o.full ? "full-mode " : "", o.clients, o.https ? "HTTPS (HTTP/2)" : "HTTP/1.1", o.requests, o.repeat);
  for (size_t i = 0; i < rows.size(); ++i) {
    std::vector<double> cpu, rate;
    for (const auto& s : samples[i]) {
      cpu.push_back(s.cpu_us);
      rate.push_back(s.per_second);
    }
    std::printf("%s\n", rows[i].label.c_str());
    std::printf("  daemon CPU per chat, µs       %s\n", summary(cpu, "%.1f").c_str());
    std::printf("  chats per second               %s\n", summary(rate, "%.0f").c_str());
    if (o.allocs) {
      for (size_t f = 0; f < std::size(k_alloc_functions); ++f) {
        std::vector<double> per_chat;
        for (const auto& s : samples[i]) per_chat.push_back(f < s.allocs_per_chat.size() ? s.allocs_per_chat[f] : -1);
        std::printf("  %-8s calls per chat        %s\n", k_alloc_functions[f], summary(per_chat, "%.2f").c_str());
      }
    }
  }
  return 0;
}
