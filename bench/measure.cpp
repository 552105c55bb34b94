/*
 * Runs the load against the provider, directly or through a freshly started daemon, and turns the
 * results into per-chat figures. A session starts its daemon, proves that it serves a chat where
 * that matters, warms it up, and only then reads the CPU clock around a measured run. Runs passed
 * through logged are also kept in runs_; warm-ups, counted runs and the reference comparison are
 * not. A failure is marked in the figures or the program, and later sessions given the same record
 * skip it.
 */
#include "measure.h"

#include <cstdio>
#include <thread>

#include "daemon_under_test.h"

namespace bench {
namespace {

using namespace std::chrono_literals;

constexpr size_t k_warm_up_chats = 200;

// The same request straight to the provider, `requests` times over keep-alive.
std::function<Worker()> direct_worker(const std::string& http_request) {
  // Each call of the factory makes a Worker with a connection of its own, which copies of that
  // Worker share. The request is held by reference, so the string must outlive the workers;
  // callers pass members of Measurements.
  return [&http_request] {
    auto conn = std::make_shared<DirectConnection>();
    return Worker([conn, &http_request] { return conn->chat(http_request); });
  };
}

// One chat through the daemon with the provider keeping the body it gets:
// the daemon must send the provider what the direct path sends, or the two
// paths would not be doing the same work.
bool check_provider_body(FastProvider& provider, const std::string& socket_path, const Chat& chat,
                         const std::string& who) {
  provider.keep_bodies(true);
  bool ok = chat_through_daemon(socket_path, chat.daemon_frame);
  // Switched off before the result is looked at, so a failed chat does not leave the provider
  // keeping bodies during the measured runs.
  provider.keep_bodies(false);
  std::string sent = provider.last_body();
  if (!ok) {
    std::fprintf(stderr, "%s: a chat through the daemon failed\n", who.c_str());
    return false;
  }
  // A difference is only reported: the function still returns true and the session goes on to
  // measure.
  if (sent != chat.provider_body)
    std::fprintf(stderr, "%s: warning: the daemon sent the provider %zu bytes, the direct path sends %zu\n",
                 who.c_str(), sent.size(), chat.provider_body.size());
  return true;
}

}  // namespace

// Hands the result back so that a caller can record a run and store its figure in one expression.
RunResult Measurements::logged(const std::string& path, const std::string& what, int concurrency, RunResult r) {
  runs_.push_back({path, what, concurrency, r});
  return r;
}

RunResult Measurements::through_daemon(const std::string& socket_path, int concurrency, const std::string& frame,
                                       size_t requests) {
  // Both lambdas refer to the caller's strings, so run_load has to be finished with them when it
  // returns.
  return run_load(concurrency, {requests, settings_.run_time}, [&socket_path, &frame] {
    return Worker([&socket_path, &frame] { return chat_through_daemon(socket_path, frame); });
  });
}

DirectFigures Measurements::direct() {
  DirectFigures d;
  // Warm the provider's connection handling, as the daemons are warmed.
  run_load(1, {k_warm_up_chats, settings_.run_time}, direct_worker(small_.direct_request));
  d.one_client = logged("direct", "small", 1, run_load(1, {settings_.requests, settings_.run_time},
                                                          direct_worker(small_.direct_request)));
  d.many_clients = logged("direct", "small", settings_.many_clients,
                          run_load(settings_.many_clients, {settings_.requests, settings_.run_time},
                                   direct_worker(small_.direct_request)));
  d.big = logged("direct", "1 MiB", 1,
                 run_load(1, {settings_.big_requests, settings_.run_time}, direct_worker(big_.direct_request)));
  return d;
}

void Measurements::detached_session(const std::string& binary, DaemonFigures& f) {
  // A daemon that failed in an earlier session is not started again, and its first failure message
  // is kept.
  if (f.failed) return;
  DaemonUnderTest daemon(binary, Mode::detached);
  if (!daemon.ok() || !check_provider_body(provider_, daemon.socket_path(), small_, f.name)) {
    f.failed = true;
    f.failure = "the detached daemon did not serve chats";
    return;
  }
  through_daemon(daemon.socket_path(), 1, small_.daemon_frame, k_warm_up_chats);
  // Read after the warm-up, so start-up and the first chats are not charged to the run. With 1.0 s
  // of CPU over 20000 finished chats the figure is 50 us; if either reading is negative or no chat
  // finished, it stays -1.
  double cpu0 = cpu_seconds(daemon.pid());
  f.one_client_detached =
      logged(f.name, "small, detached", 1,
             through_daemon(daemon.socket_path(), 1, small_.daemon_frame, settings_.requests));
  double cpu1 = cpu_seconds(daemon.pid());
  if (cpu0 >= 0 && cpu1 >= 0 && f.one_client_detached.done > 0)
    f.cpu_us_detached = (cpu1 - cpu0) * 1e6 / static_cast<double>(f.one_client_detached.done);
}

void Measurements::log_session(const std::string& binary, DaemonFigures& f) {
  if (f.failed) return;
  DaemonUnderTest daemon(binary, Mode::log);
  const std::string& sock = daemon.socket_path();
  if (!daemon.ok() || !check_provider_body(provider_, sock, small_, f.name)) {
    f.failed = true;
    f.failure = "the daemon with --log did not serve chats: " + (daemon.ok() ? std::string() : daemon.diagnostics());
    return;
  }
  const pid_t pid = daemon.pid();
  through_daemon(sock, 1, small_.daemon_frame, k_warm_up_chats);

  double cpu0 = cpu_seconds(pid);
  f.one_client_log = logged(f.name, "small, --log", 1,
                            through_daemon(sock, 1, small_.daemon_frame, settings_.requests));
  double cpu1 = cpu_seconds(pid);
  if (cpu0 >= 0 && cpu1 >= 0 && f.one_client_log.done > 0)
    f.cpu_us_log = (cpu1 - cpu0) * 1e6 / static_cast<double>(f.one_client_log.done);

  // Counted in a separate run after cpu1 is read, so whatever the counting costs stays out of the
  // CPU figure. The callback returns the number of chats that finished.
  f.syscalls = count_syscalls(pid, [&] {
    return through_daemon(sock, 1, small_.daemon_frame, settings_.syscall_chats).done;
  });
  if (settings_.verbose)
    f.one_chat_calls = trace_syscalls(pid, [&] { chat_through_daemon(sock, small_.daemon_frame); });

  f.many_clients = logged(f.name, "small, --log", settings_.many_clients,
                          through_daemon(sock, settings_.many_clients, small_.daemon_frame,
                                         settings_.requests));

  // Returning here leaves f.failed unset, so the small-chat figures stand and the memory session
  // still runs.
  if (!check_provider_body(provider_, sock, big_, f.name)) return;  // its figures stay empty
  through_daemon(sock, 1, big_.daemon_frame, 2);
  if (settings_.verbose)
    f.big_chat_summary = syscall_summary(pid, [&] { chat_through_daemon(sock, big_.daemon_frame); });
  // Read afresh because the counted, many-client and warm-up runs have used CPU since the last
  // reading.
  cpu0 = cpu_seconds(pid);
  f.big = logged(f.name, "1 MiB, --log", 1,
                 through_daemon(sock, 1, big_.daemon_frame, settings_.big_requests));
  cpu1 = cpu_seconds(pid);
  if (cpu0 >= 0 && cpu1 >= 0 && f.big.done > 0) f.big_cpu_ms = (cpu1 - cpu0) * 1e3 / static_cast<double>(f.big.done);
}

void Measurements::memory_session(const std::string& binary, DaemonFigures& f) {
  if (f.failed) return;
  DaemonUnderTest daemon(binary, Mode::log);
  // No body check here, unlike the other sessions: it would send a chat through before the idle
  // reading.
  if (!daemon.ok()) {
    f.failed = true;
    f.failure = "the daemon with --log did not start: " + daemon.diagnostics();
    return;
  }
  // Idle: started and listening, no chat yet.
  std::this_thread::sleep_for(100ms);
  f.rss_idle_kib = rss_kib(daemon.pid());
  // The same daemon serves every round, so the later reading shows what remains after all of them.
  for (size_t round = 0; round < settings_.rounds; ++round) {
    CrowdResult r = crowd_round(daemon.socket_path(), small_.daemon_frame, settings_.crowd, settings_.run_time);
    f.crowd.replies += r.replies;
    f.crowd.failures += r.failures;
    f.crowd.unfinished += r.unfinished;
    f.crowd.seconds += r.seconds;
  }
  // Let the last teardowns finish, and the daemon trim its heap once it has
  // been without a client for a second, before reading.
  std::this_thread::sleep_for(1500ms);
  f.rss_after_crowd_kib = rss_kib(daemon.pid());
}

}  // namespace bench

namespace bench {

void Measurements::reference_round(std::vector<ReferenceProgram>& programs, size_t round) {
  // With three programs, round 1 runs them in the order 1, 2, 0, and round 3 starts at 0 again. An
  // empty list never reaches the modulo.
  for (size_t i = 0; i < programs.size(); ++i) reference_run(programs[(round + i) % programs.size()]);
}

void Measurements::reference_run(ReferenceProgram& p) {
  if (p.failed) return;
  const Limits limits{settings_.requests, settings_.reference_time};
  const int many = settings_.many_clients;
  ReferenceRound r;
  // The direct path has no process of its own to read, so its CPU figures stay -1.
  if (p.is_direct()) {
    run_load(1, {k_warm_up_chats, settings_.reference_time}, direct_worker(small_.direct_request));
    r.one_client = run_load(1, limits, direct_worker(small_.direct_request));
    r.many_clients = run_load(many, limits, direct_worker(small_.direct_request));
    p.rounds.push_back(r);
    return;
  }
  DaemonUnderTest program(p.binary, p.mode, p.proxy_args);
  const std::string& sock = program.socket_path();
  if (!program.ok() || !check_provider_body(provider_, sock, small_, p.name)) {
    // Rounds already gathered are kept, but later ones are skipped, so the vector can end up
    // shorter than the number of rounds.
    p.failed = true;
    p.failure = "did not serve chats: " + program.diagnostics();
    return;
  }
  auto chats = [&](int concurrency, Limits l) {
    return run_load(concurrency, l, [&sock, this] {
      return Worker([&sock, this] { return chat_through_daemon(sock, small_.daemon_frame); });
    });
  };
  chats(1, {k_warm_up_chats, settings_.reference_time});
  // Divides by the chats that finished, not those asked for, since the time limit can end a run
  // early.
  auto per_chat_us = [](double from, double to, const RunResult& run) {
    return from >= 0 && to >= 0 && run.done > 0 ? (to - from) * 1e6 / static_cast<double>(run.done) : -1;
  };
  const double cpu0 = cpu_seconds(program.pid());
  r.one_client = chats(1, limits);
  // Ends the first interval and starts the second, so anything run between the two loads would be
  // charged to the many-client figure.
  const double cpu1 = cpu_seconds(program.pid());
  r.many_clients = chats(many, limits);
  const double cpu2 = cpu_seconds(program.pid());
  r.cpu_us_one = per_chat_us(cpu0, cpu1, r.one_client);
  r.cpu_us_many = per_chat_us(cpu1, cpu2, r.many_clients);
  // True only until the push_back below, so it has to be tested first for the count to happen in
  // the first round.
  if (p.rounds.empty())
    p.syscalls = count_syscalls(program.pid(), [&] { return chats(1, {settings_.syscall_chats, limits.time}).done; });
  p.rounds.push_back(r);
}

}  // namespace bench
