// stream_bench: what the daemon adds to a streamed full-mode chat, next to
// the same streaming request sent straight to the provider.
//
// The provider is the stream provider inside this program (127.0.0.1:8000,
// the "vllm" row): 500 content chunks, each its own write, either back to
// back or one every millisecond. Over several rounds, each measuring daemon
// and direct in turn, it prints medians with their spread (min-max):
//   - time to the first delta, p50 at one client, and what the daemon adds
//     (through the daemon: from the connect to the first {"delta"} frame;
//     direct: from sending the HTTP request to the first content chunk),
//     for streams back to back, 1 ms apart, and of a single chunk (on two
//     cores the rest of a back-to-back stream competes with the first
//     delta's reader: provider, daemon and client all want a CPU), and of
//     a single chunk after half a second of quiet, which a spaced stream's
//     first delta resembles: every process on the way wakes from idle,
//     its caches cold;
//   - daemon CPU per relayed chunk (the process's CPU clock over a run of
//     streams, divided by their chunks), spaced and back to back, beside the
//     reference relay's: a thread of this program that epoll_waits on the
//     provider's socket, reads once and writes what it read to a UNIX
//     socket, fed the same streams;
//   - chunks per second at 64 concurrent streams, back to back.
// Then, once: the daemon's resident memory before, during and after 64
// streams held open mid-way by the provider, and before, during and after a
// slow reader (a client that stops reading) of a 10 MiB streamed answer.
//
// Build and run by hand (not a test), as root: the program makes a private
// network namespace, and the daemon refuses root so it runs as uid 65534:
//   cmake --build build --target stream_bench -j2
//   sudo build/bench/stream_bench [--daemon PATH] [--rounds N] [--samples N]
//        [--spaced-samples N] [--spaced N] [--back-to-back N] [--streams N]
//        [--seconds S] [--trace] [--profile FILE] [--baseline PATH]
//        [--format openai|anthropic]...
// --daemon: the daemon binary (default: this build's); --rounds: default 5;
// --samples: streams per round and path for the first delta, back to back
// and of one chunk (default 40); --spaced-samples: the same 1 ms apart and
// of one chunk after quiet (default 4, each takes half a second); --spaced / --back-to-back: streams
// per round for the CPU figures (default 2 and 20); --streams: streams per round at 64 at once (default 640), each
// such run also stopping after S seconds (default 10). --trace first prints
// the daemon's system calls, timed (strace -tt -T), for one stream of 5
// chunks; --profile records the daemon with perf record -g over the rounds
// (then: perf report -i FILE --no-children). --baseline adds, in every
// round, the CPU per chunk of a second daemon fed the same streams; each
// --format adds the CPU per chunk (the first daemon's, and the baseline's) for streams asked in that
// full-mode "format" (the request and its frames in that API's shape).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon_under_test.h"
#include "harness.h"
#include "load.h"
#include "probes.h"
#include "stream_clients.h"
#include "stream_provider.h"

namespace {

using namespace std::chrono_literals;

struct Options {
  size_t rounds = 5;
  size_t samples = 40;
  size_t spaced = 2;
  size_t spaced_samples = 4;
  size_t back_to_back = 20;
  size_t streams = 640;
  std::chrono::seconds time{10};
  std::string binary;   // the daemon to measure; empty: this build's
  bool trace = false;   // print the daemon's system calls for one short stream, timed
  std::string profile;  // perf record -g of the daemon over the rounds, to this file
  std::string baseline;              // a second daemon for the CPU figures; empty: none
  std::vector<std::string> formats;  // full-mode formats measured for CPU beside the default
};

constexpr int k_concurrency = 64;
constexpr int k_chunks = 500;
constexpr int k_hold_at = 250;

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--trace") {
      o.trace = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const size_t value = std::strtoul(argv[++i], nullptr, 10);
    if (flag == "--profile")
      o.profile = argv[i];
    else if (flag == "--baseline")
      o.baseline = argv[i];
    else if (flag == "--format")
      o.formats.emplace_back(argv[i]);
    else if (flag == "--daemon")
      o.binary = argv[i];
    else if (flag == "--rounds")
      o.rounds = value;
    else if (flag == "--samples")
      o.samples = value;
    else if (flag == "--spaced")
      o.spaced = value;
    else if (flag == "--spaced-samples")
      o.spaced_samples = value;
    else if (flag == "--back-to-back")
      o.back_to_back = value;
    else if (flag == "--streams")
      o.streams = value;
    else if (flag == "--seconds")
      o.time = std::chrono::seconds(value);
    else
      return false;
  }
  for (const auto& f : o.formats)
    if (f != "openai" && f != "anthropic") return false;
  return o.rounds > 0 && o.samples > 0 && o.spaced > 0 && o.back_to_back > 0 && o.streams > 0;
}

double median_of(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One figure over the rounds: its median and spread.
struct Figure {
  explicit Figure(std::string l) : label(std::move(l)) {}
  std::string label;
  std::vector<double> values;
  void print(const char* unit) const {
    if (values.empty()) {
      std::printf("  %-52s %12s\n", label.c_str(), "-");
      return;
    }
    auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    std::printf("  %-52s %12.2f %-8s (%.2f - %.2f)\n", label.c_str(), median_of(values), unit, *lo, *hi);
  }
};

// Per-chunk CPU of the daemon over `n` streams, in microseconds.
double daemon_cpu_per_chunk(pid_t pid, const std::string& sock, const bench::StreamChat& chat, size_t n) {
  const double cpu0 = bench::cpu_seconds(pid);
  size_t chunks = 0;
  for (size_t i = 0; i < n; ++i)
    if (bench::stream_through_daemon(sock, chat)) chunks += static_cast<size_t>(chat.shape.chunks);
  const double cpu1 = bench::cpu_seconds(pid);
  return chunks > 0 && cpu0 >= 0 ? (cpu1 - cpu0) * 1e6 / static_cast<double>(chunks) : -1;
}

double reference_cpu_per_chunk(const bench::StreamChat& chat, size_t n) {
  double cpu = 0;
  size_t chunks = 0;
  for (size_t i = 0; i < n; ++i) {
    const double one = bench::reference_relay_stream(chat);
    if (one < 0) continue;
    cpu += one;
    chunks += static_cast<size_t>(chat.shape.chunks);
  }
  return chunks > 0 ? cpu * 1e6 / static_cast<double>(chunks) : -1;
}

void add(Figure& f, double v) {
  if (v >= 0) f.values.push_back(v);
}

// 64 streams through the daemon, held mid-way by the provider.
void held_streams(bench::StreamProvider& provider, const bench::DaemonUnderTest& daemon) {
  bench::StreamShape shape;
  shape.hold_at = k_hold_at;
  const bench::StreamChat chat = bench::stream_chat(shape);
  provider.set_holding(true);
  const long before = bench::rss_kib(daemon.pid());
  std::atomic<int> waiting{0};
  std::atomic<bool> released{false};
  std::atomic<int> reached{0}, answered{0};
  const auto hold_deadline = bench::stream_clock::now() + 5s;
  std::vector<std::thread> clients;
  for (int i = 0; i < k_concurrency; ++i) {
    clients.emplace_back([&] {
      bench::DaemonStream s;
      if (s.open(daemon.socket_path(), chat.daemon_frame) && s.read_until(k_hold_at, hold_deadline) &&
          s.deltas() >= static_cast<size_t>(k_hold_at))
        reached.fetch_add(1);
      waiting.fetch_add(1);
      for (int spins = 0; !released.load() && spins < 30000; ++spins) std::this_thread::sleep_for(1ms);
      if (s.finish(bench::stream_clock::now() + 60s) && s.deltas() == static_cast<size_t>(k_chunks))
        answered.fetch_add(1);
    });
  }
  while (waiting.load() < k_concurrency && bench::stream_clock::now() < hold_deadline + 2s)
    std::this_thread::sleep_for(5ms);
  const long during = bench::rss_kib(daemon.pid());
  const int held = provider.held();
  const int at_hold = reached.load();
  provider.set_holding(false);
  released.store(true);
  for (auto& t : clients) t.join();
  std::this_thread::sleep_for(200ms);
  const long after = bench::rss_kib(daemon.pid());
  std::printf("\n64 streams at once, held by the provider after %d of %d chunks\n", k_hold_at, k_chunks);
  std::printf("  daemon RSS before %ld KiB, during %ld KiB, after %ld KiB\n", before, during, after);
  std::printf("  during: %d clients had their %d deltas, %d streams held at the provider\n", at_hold, k_hold_at, held);
  std::printf(
      "  (the daemon opens at most 5 connections per provider host: over HTTP/1.1 the other streams\n"
      "   wait inside libcurl, their clients connected, until one ends)\n");
  std::printf("  afterwards %d of %d streams were answered whole\n", answered.load(), k_concurrency);
}

// One client that stops reading a 10 MiB streamed answer after its first delta.
void slow_reader(bench::StreamProvider& provider, const bench::DaemonUnderTest& daemon) {
  bench::StreamShape shape;
  shape.chunks = 2560;
  shape.content_len = 4096;
  const bench::StreamChat chat = bench::stream_chat(shape);
  const double answer_mib = static_cast<double>(shape.chunks) * static_cast<double>(shape.content_len) / (1 << 20);
  const long before = bench::rss_kib(daemon.pid());
  const uint64_t written0 = provider.bytes_written();
  bench::DaemonStream s;
  bool ok = s.open(daemon.socket_path(), chat.daemon_frame) && s.read_until(1, bench::stream_clock::now() + 10s);
  // The provider stalls once the daemon pauses the transfer and the
  // kernel's buffers on the way are full.
  uint64_t last = provider.bytes_written();
  auto still_since = bench::stream_clock::now();
  const auto give_up = still_since + 15s;
  while (ok && bench::stream_clock::now() < give_up) {
    std::this_thread::sleep_for(50ms);
    const uint64_t now = provider.bytes_written();
    if (now != last) {
      last = now;
      still_since = bench::stream_clock::now();
    } else if (bench::stream_clock::now() - still_since > 500ms) {
      break;
    }
  }
  const long during = bench::rss_kib(daemon.pid());
  const double sent_mib = static_cast<double>(last - written0) / (1 << 20);
  ok = ok && s.finish(bench::stream_clock::now() + 60s) && s.deltas() == static_cast<size_t>(shape.chunks);
  std::this_thread::sleep_for(200ms);
  const long after = bench::rss_kib(daemon.pid());
  std::printf(
      "\none slow reader of a %.0f MiB streamed answer (%d chunks of %zu bytes), stopped after its first delta\n",
      answer_mib, shape.chunks, shape.content_len);
  std::printf("  daemon RSS before %ld KiB, during %ld KiB, after %ld KiB (peak %ld KiB)\n", before, during, after,
              bench::peak_rss_kib(daemon.pid()));
  std::printf(
      "  (the last frame is the full reply, which holds the whole answer: the daemon keeps the text for\n"
      "   it and builds and queues that frame, so the peak and the heap kept after follow the answer's size)\n");
  std::printf(
      "  the provider had written %.2f MiB when it stalled (the rest sits in the kernel's socket buffers\n"
      "   and at most ~256 KiB of frames in the daemon); the answer %s once the client read on\n",
      sent_mib, ok ? "came whole" : "did NOT come whole");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(
        stderr,
        "usage: stream_bench [--daemon PATH] [--rounds N] [--samples N] [--spaced-samples N] [--spaced N]\n"
        "                    [--back-to-back N] [--streams N] [--seconds S] [--trace] [--profile FILE]\n"
        "                    [--baseline PATH] [--format openai|anthropic]...\n");
    return 2;
  }
  if (!e2e::enter_test_network()) {
    std::fprintf(stderr, "stream_bench must run as root (private network namespace, daemon as uid 65534)\n");
    return 1;
  }
  bench::prepare_for_detached_daemons();
  bench::StreamProvider provider;
  if (!provider.start()) return 1;
  const std::string binary = o.binary.empty() ? e2e::daemon_binary() : e2e::reachable_copy(o.binary);
  if (binary.empty()) {
    std::fprintf(stderr, "cannot copy %s to a place uid 65534 can run it from\n", o.binary.c_str());
    return 1;
  }
  bench::DaemonUnderTest daemon(binary, bench::Mode::detached);
  if (!daemon.ok()) {
    std::fprintf(stderr, "the daemon did not start: %s\n", daemon.diagnostics().c_str());
    return 1;
  }
  const std::string& sock = daemon.socket_path();
  const pid_t pid = daemon.pid();
  std::unique_ptr<bench::DaemonUnderTest> baseline;
  if (!o.baseline.empty()) {
    const std::string copy = e2e::reachable_copy(o.baseline);
    if (!copy.empty()) baseline = std::make_unique<bench::DaemonUnderTest>(copy, bench::Mode::detached);
    if (!baseline || !baseline->ok()) {
      std::fprintf(stderr, "the baseline %s did not start\n", o.baseline.c_str());
      return 1;
    }
  }

  bench::StreamShape back_to_back_shape;
  bench::StreamShape spaced_shape;
  spaced_shape.gap_us = 1000;
  const bench::StreamChat back_to_back = bench::stream_chat(back_to_back_shape);
  const bench::StreamChat spaced = bench::stream_chat(spaced_shape);
  // The first delta alone: no later chunks compete with it for the CPUs.
  bench::StreamShape one_chunk_shape;
  one_chunk_shape.chunks = 1;
  const bench::StreamChat one_chunk = bench::stream_chat(one_chunk_shape);
  struct FormatCpu {
    bench::StreamChat spaced, back_to_back;
    Figure cpu_spaced, cpu_b2b;
    Figure base_spaced, base_b2b;  // the same from the baseline, when there is one
  };
  std::vector<FormatCpu> formats;
  for (const auto& f : o.formats)
    formats.push_back({bench::stream_chat(spaced_shape, f), bench::stream_chat(back_to_back_shape, f),
                       Figure("CPU per chunk, 1 ms apart: daemon, format " + f),
                       Figure("CPU per chunk, back to back: daemon, format " + f),
                       Figure("CPU per chunk, 1 ms apart: baseline, format " + f),
                       Figure("CPU per chunk, back to back: baseline, format " + f)});

  bench::DirectStream direct;
  if (!bench::stream_through_daemon(sock, back_to_back) || !direct.stream(back_to_back)) {
    std::fprintf(stderr, "a streamed chat failed (through the daemon or direct)\n");
    return 1;
  }
  for (const auto& f : formats)
    if (!bench::stream_through_daemon(sock, f.back_to_back)) {
      std::fprintf(stderr, "a streamed chat in format %s failed\n", f.back_to_back.format.c_str());
      return 1;
    }
  // Warm both paths (the daemon's libcurl connections, the provider's handling).
  for (int i = 0; i < 20; ++i) {
    bench::stream_through_daemon(sock, back_to_back);
    if (baseline) bench::stream_through_daemon(baseline->socket_path(), back_to_back);
    direct.stream(back_to_back);
  }
  const long rss_idle = bench::rss_kib(pid);

  std::printf("streamed chats of %d chunks from a loopback provider (127.0.0.1:8000, HTTP/1.1 keep-alive)\n", k_chunks);
  std::printf(
      "%zu rounds; per round: %zu streams each path for the first delta, %zu spaced (1 ms) and %zu back-to-back\n"
      "streams for CPU, %zu streams at %d at once (or %lld s) each path\n\n",
      o.rounds, o.samples, o.spaced, o.back_to_back, o.streams, k_concurrency, static_cast<long long>(o.time.count()));
  std::fflush(stdout);

  Figure first_daemon("first delta p50, daemon (connect to first frame)");
  Figure first_direct("first delta p50, direct (request to first chunk)");
  Figure first_added("first delta p50, added by the daemon (goal <= 100)");
  Figure spaced_daemon("first delta p50, 1 ms apart: daemon");
  Figure spaced_direct("first delta p50, 1 ms apart: direct");
  Figure spaced_added("first delta p50, 1 ms apart: added (goal <= 100)");
  Figure one_daemon("first delta p50, a one-chunk answer: daemon");
  Figure one_direct("first delta p50, a one-chunk answer: direct");
  Figure one_added("first delta p50, a one-chunk answer: added");
  Figure idle_daemon("first delta p50, one chunk after 0.5 s idle: daemon");
  Figure idle_direct("first delta p50, one chunk after 0.5 s idle: direct");
  Figure idle_added("first delta p50, one chunk after 0.5 s idle: added");
  Figure cpu_spaced("CPU per chunk, 1 ms apart: daemon");
  Figure ref_spaced("CPU per chunk, 1 ms apart: reference relay");
  Figure ratio_spaced("  ratio daemon / reference (goal <= 2)");
  Figure cpu_b2b("CPU per chunk, back to back: daemon");
  Figure ref_b2b("CPU per chunk, back to back: reference relay");
  Figure ratio_b2b("  ratio daemon / reference");
  Figure base_spaced("CPU per chunk, 1 ms apart: baseline");
  Figure base_b2b("CPU per chunk, back to back: baseline");
  Figure rate_daemon("chunks/s at 64 streams, back to back: daemon");
  Figure rate_direct("chunks/s at 64 streams, back to back: direct");
  Figure rate_share("  daemon as a share of direct");
  size_t errors = 0;

  if (o.trace) {
    bench::StreamShape shape;
    shape.chunks = 5;
    const bench::StreamChat few = bench::stream_chat(shape);
    const auto calls = bench::trace_syscalls(pid, [&] { bench::stream_through_daemon(sock, few); }, {"-tt", "-T"});
    std::printf("the daemon's system calls for one stream of %d chunks:\n", shape.chunks);
    for (const auto& line : calls) std::printf("  %s\n", line.c_str());
    std::printf("\n");
  }

  // `samples` streams each path, alternately; the p50 of each path and their difference.
  auto first_delta = [&](const bench::StreamChat& chat, size_t samples, Figure& daemon_p50, Figure& direct_p50,
                         Figure& added, std::chrono::milliseconds idle = 0ms) {
    std::vector<double> through, straight;
    for (size_t i = 0; i < samples; ++i) {
      double us = -1;
      std::this_thread::sleep_for(idle);
      if (bench::stream_through_daemon(sock, chat, &us))
        through.push_back(us);
      else
        ++errors;
      std::this_thread::sleep_for(idle);
      if (direct.stream(chat, &us))
        straight.push_back(us);
      else
        ++errors;
    }
    add(daemon_p50, median_of(through));
    add(direct_p50, median_of(straight));
    if (!through.empty() && !straight.empty()) added.values.push_back(median_of(through) - median_of(straight));
  };

  auto rounds = [&] {
    for (size_t round = 0; round < o.rounds; ++round) {
      first_delta(back_to_back, o.samples, first_daemon, first_direct, first_added);
      first_delta(spaced, o.spaced_samples, spaced_daemon, spaced_direct, spaced_added);
      first_delta(one_chunk, o.samples, one_daemon, one_direct, one_added);
      first_delta(one_chunk, o.spaced_samples, idle_daemon, idle_direct, idle_added, 500ms);

      const double d_spaced = daemon_cpu_per_chunk(pid, sock, spaced, o.spaced);
      const double r_spaced = reference_cpu_per_chunk(spaced, o.spaced);
      add(cpu_spaced, d_spaced);
      add(ref_spaced, r_spaced);
      if (d_spaced > 0 && r_spaced > 0) ratio_spaced.values.push_back(d_spaced / r_spaced);
      const double d_b2b = daemon_cpu_per_chunk(pid, sock, back_to_back, o.back_to_back);
      const double r_b2b = reference_cpu_per_chunk(back_to_back, o.back_to_back);
      add(cpu_b2b, d_b2b);
      add(ref_b2b, r_b2b);
      if (d_b2b > 0 && r_b2b > 0) ratio_b2b.values.push_back(d_b2b / r_b2b);
      if (baseline) {
        add(base_spaced, daemon_cpu_per_chunk(baseline->pid(), baseline->socket_path(), spaced, o.spaced));
        add(base_b2b, daemon_cpu_per_chunk(baseline->pid(), baseline->socket_path(), back_to_back, o.back_to_back));
      }
      for (auto& f : formats) {
        add(f.cpu_spaced, daemon_cpu_per_chunk(pid, sock, f.spaced, o.spaced));
        add(f.cpu_b2b, daemon_cpu_per_chunk(pid, sock, f.back_to_back, o.back_to_back));
        if (baseline) {
          add(f.base_spaced, daemon_cpu_per_chunk(baseline->pid(), baseline->socket_path(), f.spaced, o.spaced));
          add(f.base_b2b,
              daemon_cpu_per_chunk(baseline->pid(), baseline->socket_path(), f.back_to_back, o.back_to_back));
        }
      }

      const bench::Limits limits{o.streams, o.time};
      const bench::RunResult via = bench::run_load(k_concurrency, limits, [&] {
        return bench::Worker([&] { return bench::stream_through_daemon(sock, back_to_back); });
      });
      const bench::RunResult raw = bench::run_load(k_concurrency, limits, [&] {
        auto conn = std::make_shared<bench::DirectStream>();
        return bench::Worker([conn, &back_to_back] { return conn->stream(back_to_back); });
      });
      errors += via.errors + raw.errors;
      const double via_rate = static_cast<double>(via.done - via.errors) * k_chunks / via.seconds;
      const double raw_rate = static_cast<double>(raw.done - raw.errors) * k_chunks / raw.seconds;
      rate_daemon.values.push_back(via_rate);
      rate_direct.values.push_back(raw_rate);
      if (raw_rate > 0) rate_share.values.push_back(100 * via_rate / raw_rate);
      std::printf(
          "round %zu: first delta +%.1f us, CPU/chunk %.2f|%.2f us spaced, %.2f|%.2f us back to back, "
          "%.0f|%.0f chunks/s\n",
          round + 1, first_added.values.empty() ? -1.0 : first_added.values.back(), d_spaced, r_spaced, d_b2b, r_b2b,
          via_rate, raw_rate);
      std::fflush(stdout);
    }
  };
  if (o.profile.empty() || !bench::record_profile(pid, o.profile, rounds)) {
    if (!o.profile.empty()) std::fprintf(stderr, "perf cannot record: the rounds run unprofiled\n");
    rounds();
  }

  std::printf("\nmedians over %zu rounds (min - max)\n", o.rounds);
  first_daemon.print("us");
  first_direct.print("us");
  first_added.print("us");
  spaced_daemon.print("us");
  spaced_direct.print("us");
  spaced_added.print("us");
  one_daemon.print("us");
  one_direct.print("us");
  one_added.print("us");
  idle_daemon.print("us");
  idle_direct.print("us");
  idle_added.print("us");
  cpu_spaced.print("us");
  ref_spaced.print("us");
  ratio_spaced.print("x");
  cpu_b2b.print("us");
  ref_b2b.print("us");
  ratio_b2b.print("x");
  if (baseline) {
    base_spaced.print("us");
    base_b2b.print("us");
  }
  for (const auto& f : formats) {
    f.cpu_spaced.print("us");
    f.cpu_b2b.print("us");
    if (baseline) {
      f.base_spaced.print("us");
      f.base_b2b.print("us");
    }
  }
  rate_daemon.print("");
  rate_direct.print("");
  rate_share.print("%");
  std::printf("  failed streams: %zu\n", errors);
  std::printf("  daemon RSS after the warm-up: %ld KiB\n", rss_idle);
  std::fflush(stdout);

  held_streams(provider, daemon);
  slow_reader(provider, daemon);
  return errors == 0 ? 0 : 1;
}
