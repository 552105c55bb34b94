// load_faults: the daemon under a full house and broken peers.
//
// Starts the real daemon (as uid 65534, in a private network namespace)
// against the fake providers of tests/fakes (HTTP/1.1 on loopback ports,
// HTTPS with HTTP/2 on 443 under a throw-away CA) and two fake companions,
// then:
//   1. measures it idle (RSS, descriptors, CPU over 2 s);
//   2. measures CPU while 40 clients wait 3 s on slow providers;
//   3. lets N clients (default 1000) loose at once, twice: half well-behaved, half
//      hanging up before, during or after their request frame, spread over
//      fast and slow (200 ms) providers on HTTP/1.1 and HTTP/2, providers
//      that reset mid-body or cut a chunked body short, providers that take
//      30 s (so an abandoned request shows), a companion that answers and one
//      that dies mid-reply;
//   4. sends clients that hang up with nothing after them (one alone, then
//      20 at once) to the 30 s providers;
//   then the shapes of fault_shapes.h, each with its own figures:
//   paused  rounds of 40 HTTP/2 streams paused by clients that stop reading,
//           then abandoned, with 8 new chats after them: wrong replies (text
//           of another chat), RSS after each round;
//   final   streamed chats whose client closes at the final frame, the
//           provider's end 0, 2 or 50 ms after its last event: chats answered
//           vs counted in the usage ledger and the journal;
//   goaway  100 chats at once to a server that answers GOAWAY "max" or
//           "below": requests at the provider vs chats, answered, failed;
//   early   up to 19,200 answers sent before the request's body was read:
//           how many are reported as failures;
//   5. measures it again once every client has left, including how many
//      exchanges are still open at the providers.
// Every well-behaved client's reply is checked; wrong and missing ones are
// counted per scenario. Nothing here fails on a figure: it prints them.
//
// Build and run by hand (not a test), as root:
//   cmake --build build --target load_faults -j2
//   sudo build/bench/load_faults [--daemon PATH] [--clients N] [--rounds R]
//                                [--seed S] [--fd-limit N] [--shapes LIST]
//                                [--paused-rounds N] [--early N]
// --daemon runs another build of the daemon; --fd-limit sets its soft limit
// on descriptors (default 1024, what a user session usually gives it);
// the full house comes R times (default 2). --shapes picks the parts, a
// comma-separated list of house (phases 2 to 4), paused, final, goaway and
// early (default all); --paused-rounds sets the rounds of paused streams
// (default 5), --early the early answers (default 19200). The whole run
// takes about two minutes; every wait in it is bounded.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>
#include <json-c/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_providers.h"
#include "fault_shapes.h"
#include "fault_support.h"
#include "harness.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using e2e::ms;
using load_faults::fake_control;
using load_faults::open_exchanges;
using load_faults::peak_sampler;
using load_faults::status_kb;

// ---------------------------------------------------------------------------
// What each client asks for and what a well-behaved one must get back.

enum class expect { echo, transfer_failure, relayed, closed };

struct scenario {
  const char* name;
  const char* provider;   // the catalogue row the request names
  const char* rule;       // the fake provider's rule (JSON), or nullptr
  expect expected;
  bool well_behaved_use;  // false: only clients that hang up use it
};

const scenario k_scenarios[] = {
    {"fast http/1.1", "vllm", nullptr, expect::echo, true},
    {"slow http/1.1", "ollama", R"({"match":{"port":11434},"reply":{"default":true,"delay_ms":200}})",
     expect::echo, true},
    {"fast http/2", "openai", nullptr, expect::echo, true},
    {"slow http/2", "anthropic",
     R"({"match":{"host":"api.anthropic.com"},"reply":{"default":true,"delay_ms":200}})", expect::echo, true},
    {"reset mid-body http/1.1", "jan", R"({"match":{"port":1337},"reply":{"default":true,"reset_mid_body":true}})",
     expect::transfer_failure, true},
    {"reset mid-body http/2", "groq",
     R"({"match":{"host":"api.groq.com"},"reply":{"default":true,"reset_mid_body":true}})",
     expect::transfer_failure, true},
    {"truncated chunked", "koboldcpp",
     R"({"match":{"port":5001},"reply":{"default":true,"truncated_chunked":true}})", expect::transfer_failure,
     true},
    {"companion answers", "apple", nullptr, expect::relayed, true},
    {"companion dies", "riradud", nullptr, expect::closed, true},
    {"30 s http/1.1", "textgenwebui", R"({"match":{"port":5000},"reply":{"default":true,"delay_ms":30000}})",
     expect::echo, false},
    {"30 s http/2", "together",
     R"({"match":{"host":"api.together.xyz"},"reply":{"default":true,"delay_ms":30000}})", expect::echo, false},
};

// Phase 2's providers: 3 s answers, one per protocol.
const scenario k_waiting[] = {
    {"waiting 3 s http/1.1", "llmstudio",
     R"({"match":{"port":1234},"reply":{"default":true,"delay_ms":3000}})", expect::echo, true},
    {"waiting 3 s http/2", "mistral",
     R"({"match":{"host":"api.mistral.ai"},"reply":{"default":true,"delay_ms":3000}})", expect::echo, true},
};

enum class behaviour { well_behaved, hang_up_before_frame, hang_up_during_frame, hang_up_after_frame };

struct client_plan {
  const scenario* sc = nullptr;
  behaviour how = behaviour::well_behaved;
  std::string message;   // unique per client, echoed back by the providers
  ms hang_up_delay{0};
  size_t split = 0;      // bytes of the frame sent before a hang-up during it
};

enum class verdict { right, wrong, missing, hung_up };

std::string request_json(const client_plan& plan) {
  return std::string(R"({"provider":")") + plan.sc->provider + R"(","messages":[{"role":"user","content":")" +
         plan.message + R"("}]})";
}

bool is_transfer_failure(const std::string& payload) {
  static const std::regex shape(R"(^\{ "error": "Provider error: [^"]*" \}$)");
  return std::regex_match(payload, shape);
}

verdict judge(const client_plan& plan, const e2e::Reply& reply) {
  switch (plan.sc->expected) {
    case expect::closed:
      return reply.kind == e2e::Reply::Kind::closed_without_reply ? verdict::right
             : reply.ok()                                          ? verdict::wrong
                                                                   : verdict::missing;
    case expect::echo:
      if (!reply.ok()) return verdict::missing;
      return reply.payload == R"({"content":"echo )" + plan.message + R"("})" ? verdict::right : verdict::wrong;
    case expect::relayed:
      if (!reply.ok()) return verdict::missing;
      return reply.payload == R"({"content":"relayed )" + plan.message + R"("})" ? verdict::right : verdict::wrong;
    case expect::transfer_failure:
      if (!reply.ok()) return verdict::missing;
      return is_transfer_failure(reply.payload) ? verdict::right : verdict::wrong;
  }
  return verdict::wrong;
}

verdict run_client(const std::string& socket_path, const client_plan& plan, std::string* wrong_reply) {
  e2e::Client client(socket_path);
  if (!client.connected()) return plan.how == behaviour::well_behaved ? verdict::missing : verdict::hung_up;
  const std::string json = request_json(plan);
  switch (plan.how) {
    case behaviour::well_behaved: {
      if (!client.send_frame(json)) return verdict::missing;
      e2e::Reply reply = client.read_reply(60s);
      verdict v = judge(plan, reply);
      if (v != verdict::right) *wrong_reply = std::string(e2e::kind_name(reply.kind)) + " " + reply.payload;
      return v;
    }
    case behaviour::hang_up_before_frame:
      std::this_thread::sleep_for(plan.hang_up_delay);
      break;
    case behaviour::hang_up_during_frame:
      client.send_raw(e2e::frame(json).substr(0, plan.split));
      std::this_thread::sleep_for(plan.hang_up_delay);
      break;
    case behaviour::hang_up_after_frame:
      client.send_frame(json);
      std::this_thread::sleep_for(plan.hang_up_delay);
      break;
  }
  client.close();
  return verdict::hung_up;
}

struct tally {
  int well_behaved = 0, right = 0, wrong = 0, missing = 0, hung_up = 0;
  std::string first_wrong;
};

// Runs every plan on its own thread, all released at once.
std::map<std::string, tally> run_clients(const std::string& socket_path, const std::vector<client_plan>& plans) {
  std::mutex mu;
  std::map<std::string, tally> by_scenario;
  std::latch start(static_cast<std::ptrdiff_t>(plans.size()) + 1);
  std::vector<std::thread> threads;
  threads.reserve(plans.size());
  for (const client_plan& plan : plans) {
    threads.emplace_back([&, &plan = plan] {
      start.arrive_and_wait();
      std::string wrong_reply;
      verdict v = run_client(socket_path, plan, &wrong_reply);
      std::lock_guard<std::mutex> lock(mu);
      tally& t = by_scenario[plan.sc->name];
      if (plan.how == behaviour::well_behaved) ++t.well_behaved;
      switch (v) {
        case verdict::right: ++t.right; break;
        case verdict::wrong: ++t.wrong; break;
        case verdict::missing: ++t.missing; break;
        case verdict::hung_up: ++t.hung_up; break;
      }
      if (v == verdict::wrong || v == verdict::missing)
        if (t.first_wrong.empty()) t.first_wrong = wrong_reply.substr(0, 120);
    });
  }
  start.arrive_and_wait();
  for (auto& t : threads) t.join();
  return by_scenario;
}

// ---------------------------------------------------------------------------
// Readings of the daemon process.

// "N (unix U, tcp T [port:count ...], other O)" for the daemon's descriptors.
std::string descriptor_census(pid_t pid) {
  const e2e::DescriptorCensus census = e2e::take_census(pid);
  int tcp_count = 0;
  std::string ports;
  for (const auto& [port, n] : census.tcp_by_remote_port) {
    tcp_count += n;
    ports += (ports.empty() ? "" : " ") + std::to_string(port) + ":" + std::to_string(n);
  }
  return std::to_string(census.total()) + " (unix " + std::to_string(census.unix_sockets) + ", tcp " +
         std::to_string(tcp_count) + (ports.empty() ? "" : " [to port:count " + ports + "]") + ", other " +
         std::to_string(census.others) + ")";
}

double cpu_seconds_over(pid_t pid, std::chrono::milliseconds window) {
  long before = e2e::cpu_time_ms(pid);
  std::this_thread::sleep_for(window);
  return (e2e::cpu_time_ms(pid) - before) / 1000.0;
}

// ---------------------------------------------------------------------------
// Set-up helpers.

struct options {
  std::string daemon;  // empty: the daemon built with this program
  int clients = 1000;
  unsigned seed = 1;
  rlim_t fd_limit = 1024;
  int rounds = 2;
  // Which parts run: "house" (phases 1 to 5), "paused", "final", "goaway", "early".
  std::set<std::string> shapes{"house", "paused", "final", "goaway", "early"};
  load_faults::fault_settings faults;
};

std::set<std::string> shape_list(const std::string& text) {
  std::set<std::string> out;
  std::stringstream in(text);
  for (std::string name; std::getline(in, name, ',');)
    if (!name.empty()) out.insert(name);
  return out;
}

options parse_options(int argc, char** argv) {
  options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--daemon") o.daemon = argv[i + 1];
    else if (flag == "--clients") o.clients = std::max(2, std::atoi(argv[i + 1]));
    else if (flag == "--seed") o.seed = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    else if (flag == "--fd-limit") o.fd_limit = std::strtoul(argv[i + 1], nullptr, 10);
    else if (flag == "--rounds") o.rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--shapes") o.shapes = shape_list(argv[i + 1]);
    else if (flag == "--paused-rounds") o.faults.paused_rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--early") o.faults.early_chats = std::max(1, std::atoi(argv[i + 1]));
    else std::fprintf(stderr, "ignoring unknown option %s\n", argv[i]);
  }
  return o;
}

// A copy of `binary` in a fresh root-owned 0755 folder, so uid 65534 can run it
// wherever the original lives; removed at destruction.
struct reachable_copy {
  std::string dir, path;
  explicit reachable_copy(const std::string& binary) {
    if (binary.empty()) return;
    char tmpl[] = "/tmp/divavo-load-bin-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    chmod(dir.c_str(), 0755);
    std::error_code ec;
    std::filesystem::copy_file(binary, dir + "/divavo", ec);
    if (!ec && chmod((dir + "/divavo").c_str(), 0755) == 0) path = dir + "/divavo";
  }
  ~reachable_copy() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

std::string message_of(const std::string& request_payload) {
  static const std::regex client_id("client-[0-9]+");
  std::smatch m;
  return std::regex_search(request_payload, m, client_id) ? m.str() : std::string("?");
}

std::vector<client_plan> plan_clients(int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<const scenario*> answered, all;
  for (const scenario& sc : k_scenarios) {
    all.push_back(&sc);
    if (sc.well_behaved_use) answered.push_back(&sc);
  }
  std::vector<client_plan> plans(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    client_plan& p = plans[static_cast<size_t>(i)];
    p.message = "client-" + std::to_string(i);
    if (i % 2 == 0) {
      p.how = behaviour::well_behaved;
      p.sc = answered[rng() % answered.size()];
      continue;
    }
    p.sc = all[rng() % all.size()];
    p.how = static_cast<behaviour>(1 + rng() % 3);
    p.hang_up_delay = ms(rng() % 300);
    p.split = 1 + rng() % (request_json(p).size() + 3);  // within the frame, prefix included
  }
  return plans;
}

void print_tally(const std::map<std::string, tally>& by_scenario) {
  std::printf("  %-26s %6s %6s %6s %8s %8s  %s\n", "scenario", "asked", "right", "wrong", "missing", "hung up",
              "first wrong or missing reply");
  tally sum;
  for (const auto& [name, t] : by_scenario) {
    std::printf("  %-26s %6d %6d %6d %8d %8d  %s\n", name.c_str(), t.well_behaved, t.right, t.wrong, t.missing,
                t.hung_up, t.first_wrong.c_str());
    sum.well_behaved += t.well_behaved;
    sum.right += t.right;
    sum.wrong += t.wrong;
    sum.missing += t.missing;
    sum.hung_up += t.hung_up;
  }
  std::printf("  %-26s %6d %6d %6d %8d %8d\n", "all", sum.well_behaved, sum.right, sum.wrong, sum.missing,
              sum.hung_up);
}

bool script_rules(const scenario* first, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (first[i].rule == nullptr) continue;
    std::string rule = first[i].rule;
    if (!fake_control("/script", &rule)) return false;
  }
  return true;
}

// Phases 2 to 4: clients waiting on slow providers, the full house, and
// hang-ups with nothing after them.
void run_full_house(const std::string& socket_path, pid_t pid, const options& opt) {
  // Phase 2: 40 clients waiting 3 s; CPU measured over the 2 s in the middle.
  std::vector<client_plan> waiting;
  for (int i = 0; i < 40; ++i)
    waiting.push_back({&k_waiting[i % 2], behaviour::well_behaved, "client-w" + std::to_string(i), 0ms, 0});
  std::map<std::string, tally> waiting_tally;
  std::thread waiting_run([&] { waiting_tally = run_clients(socket_path, waiting); });
  std::this_thread::sleep_for(700ms);
  const double cpu_waiting = cpu_seconds_over(pid, 2s);
  waiting_run.join();
  std::printf("waiting:  CPU %.3f s over 2 s with 40 clients waiting on 3 s answers\n", cpu_waiting);
  print_tally(waiting_tally);

  // Phase 3: the full house, more than once, so that descriptors kept by
  // libcurl's connection cache (bounded) can be told from leaked ones (growing).
  for (int round = 1; round <= opt.rounds; ++round) {
    std::printf("\nload round %d: %d clients at once\n", round, opt.clients);
    std::vector<client_plan> plans = plan_clients(opt.clients, opt.seed + static_cast<unsigned>(round) - 1);
    auto load_start = clock_type::now();
    const long cpu_before_ms = e2e::cpu_time_ms(pid);
    peak_sampler sampler(pid);
    std::map<std::string, tally> load_tally = run_clients(socket_path, plans);
    sampler.stop();
    double load_seconds = std::chrono::duration<double>(clock_type::now() - load_start).count();
    print_tally(load_tally);
    std::printf("  took %.1f s, %.2f s of the daemon's CPU; peak descriptors %d, peak RSS %ld KiB (sampled)\n",
                load_seconds, (e2e::cpu_time_ms(pid) - cpu_before_ms) / 1000.0, sampler.peak_fds(),
                sampler.peak_rss_kb());
    std::this_thread::sleep_for(1s);
    std::printf("  exchanges still open at the providers 1 s after the last client left: %d\n", open_exchanges());
    std::printf("  descriptors then: %s\n", descriptor_census(pid).c_str());
  }

  // Phase 4: hang-ups with no traffic after them, one alone and then 20 at
  // once, on the 30 s providers: is the provider told at once?
  std::printf("\nquiet hang-ups: clients that hang up 500 ms after their frame, nothing sent after them\n");
  for (const scenario* sc : {&k_scenarios[9], &k_scenarios[10]}) {
    for (int n : {1, 20}) {
      std::vector<client_plan> quiet;
      for (int i = 0; i < n; ++i)
        quiet.push_back({sc, behaviour::hang_up_after_frame, "client-q" + std::to_string(i), 500ms, 0});
      const int open_before = open_exchanges();
      run_clients(socket_path, quiet);
      std::this_thread::sleep_for(1s);
      std::printf("  %-14s %2d client(s): exchanges open at the providers 1 s after they left: %d (before: %d)\n",
                  sc->name, n, open_exchanges(), open_before);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const options opt = parse_options(argc, argv);
  if (!e2e::enter_test_network()) {
    std::fprintf(stderr, "load_faults must run as root (private network namespace, daemon as uid 65534)\n");
    return 1;
  }
  curl_global_init(CURL_GLOBAL_ALL);
  e2e::TestCa ca;
  e2e::FakeProviders providers(ca);
  e2e::TempHome home;
  if (!ca.ok() || !providers.start() || !home.ok()) {
    std::fprintf(stderr, "could not set up the fake providers or the home folder\n");
    return 1;
  }
  if (!script_rules(k_scenarios, std::size(k_scenarios)) || !script_rules(k_waiting, std::size(k_waiting))) {
    std::fprintf(stderr, "could not script the fake providers\n");
    return 1;
  }

  // riradud dies mid-reply: after part of the length prefix or part of the body.
  e2e::FakeCompanion dying(home.mlx_socket_path());
  std::atomic<unsigned> dying_count{0};
  dying.set_handler([&](const std::string&) {
    e2e::CompanionReply reply;
    reply.bytes = e2e::frame(R"({"content":")" + std::string(2000, 'x') + R"("})");
    reply.hang_up_after = dying_count++ % 2 ? 2 : 104;
    return reply;
  });
  e2e::FakeCompanion answering(home.apple_socket_path());
  answering.set_handler([](const std::string& request) {
    return e2e::replying(R"({"content":"relayed )" + message_of(request) + R"("})");
  });
  if (!dying.ok() || !answering.ok()) {
    std::fprintf(stderr, "could not start the fake companions\n");
    return 1;
  }

  // The daemon gets the descriptor limit asked for; this program keeps a
  // higher one for its clients.
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  rlimit for_daemon = own;
  for_daemon.rlim_cur = std::min(opt.fd_limit, own.rlim_max);
  setrlimit(RLIMIT_NOFILE, &for_daemon);
  reachable_copy other_build(opt.daemon);
  if (!opt.daemon.empty() && other_build.path.empty()) {
    std::fprintf(stderr, "cannot copy %s\n", opt.daemon.c_str());
    return 1;
  }
  e2e::LaunchOptions launch;
  launch.args = {"--log"};  // foreground, one journal line per chat
  launch.home = home.path();
  launch.env = {"SSL_CERT_FILE=" + ca.ca_pem()};
  launch.binary = other_build.path;
  e2e::Daemon daemon(launch);
  const bool ready = daemon.wait_ready();
  own.rlim_cur = std::max<rlim_t>(own.rlim_cur, std::min<rlim_t>(65536, own.rlim_max));
  setrlimit(RLIMIT_NOFILE, &own);
  if (!ready) {
    std::fprintf(stderr, "daemon did not start:\n%s\n", daemon.stderr_text().c_str());
    return 1;
  }
  const pid_t pid = daemon.pid();
  const std::string socket_path = home.socket_path();

  // Warm-up: one chat over each protocol, so cached provider connections are
  // part of the idle baseline.
  for (const char* provider : {"vllm", "openai"}) {
    client_plan warm{&k_scenarios[0], behaviour::well_behaved, "client-0", 0ms, 0};
    for (const scenario& sc : k_scenarios)
      if (std::strcmp(sc.provider, provider) == 0) warm.sc = &sc;
    std::string ignored;
    if (run_client(socket_path, warm, &ignored) != verdict::right)
      std::fprintf(stderr, "warm-up chat with %s failed: %s\n", provider, ignored.c_str());
  }
  std::this_thread::sleep_for(500ms);

  std::printf("daemon %s, pid %d, descriptor limit %llu, %d clients, seed %u\n\n",
              opt.daemon.empty() ? "(this build)" : opt.daemon.c_str(), pid,
              static_cast<unsigned long long>(for_daemon.rlim_cur), opt.clients, opt.seed);
  const long rss_idle_kb = status_kb(pid, "VmRSS");
  const std::string fds_before = descriptor_census(pid);
  const int fd_count_before = e2e::count_open_fds(pid);
  const double cpu_idle = cpu_seconds_over(pid, 2s);
  std::printf("idle:     RSS %ld KiB, descriptors %s, CPU %.3f s over 2 s\n", rss_idle_kb, fds_before.c_str(),
              cpu_idle);

  if (opt.shapes.count("house")) run_full_house(socket_path, pid, opt);
  load_faults::fault_target target{socket_path, pid, &daemon, &providers, home.usage_file()};
  if (opt.shapes.count("paused")) load_faults::run_paused_streams(target, opt.faults);
  if (opt.shapes.count("final")) load_faults::run_final_frame_close(target, opt.faults);
  if (opt.shapes.count("goaway")) load_faults::run_goaway(target, opt.faults);
  if (opt.shapes.count("early")) load_faults::run_early_answers(target, opt.faults);

  // Phase 5: after every client has left.
  const int still_open = open_exchanges();
  e2e::wait_until([&] { return e2e::count_open_fds(pid) <= fd_count_before; }, 5s);
  const std::string fds_after = descriptor_census(pid);
  const double cpu_after = cpu_seconds_over(pid, 2s);
  std::printf("\nafter:    exchanges still open at the providers: %d\n", still_open);
  std::printf("          descriptors %s (idle before: %s)\n", fds_after.c_str(), fds_before.c_str());
  std::printf("          CPU %.3f s over 2 s idle\n", cpu_after);
  std::printf("          RSS %ld KiB now, %ld KiB at peak (VmHWM), %ld KiB idle before\n", status_kb(pid, "VmRSS"),
              status_kb(pid, "VmHWM"), rss_idle_kb);
  const bool alive = e2e::process_alive(pid);
  const int status = daemon.stop();
  std::printf("          daemon %s; exit status after SIGTERM %d%s\n", alive ? "alive" : "DEAD", status,
              daemon.has_sanitizer_report() ? "; sanitizer report in its standard error" : "");
  curl_global_cleanup();
  return 0;
}
