// bridge_bench: what divavo-bridge adds on top of the daemon.
//
// Sends the same small chat (a) straight to the daemon over its socket, one
// connection per request as divavo-client does, and (b) through the bridge
// as an OpenAI client would (HTTP/1.1 keep-alive, one connection per client),
// at concurrency 1 and 64, and prints requests/s with p50/p99 latency for
// each and the difference of the medians. The provider is a libmicrohttpd
// server inside this program that answers at once on 127.0.0.1:8000 (the
// "vllm" row), so the figures show the daemon's and the bridge's own cost.
//
// Then streaming: the provider is replaced by the stream provider (500
// content chunks, back to back) and, for each API the bridge streams (chat
// completions, Anthropic messages, Responses), over several rounds, it
// prints the time to the first content event of a streamed chat through the
// bridge next to the first one from the daemon alone asked in the same
// format and the first chunk straight from the provider, and content events
// per second at 64 streams through the bridge and through the daemon alone
// (with the bridge's CPU per chunk beside the reference relay's,
// stream_clients.h); then the idle bridge's resident memory and threads, and
// both with 256 chat streams open (held mid-way by the provider).
//
// Last, stalled clients: 256 streamed chats through the bridge whose
// clients send the request and never read (a 4 KiB receive buffer, so the
// back-pressure is real) while the provider streams 1 GB to each, over
// HTTP/1.1 from 127.0.0.1:8000 and over HTTPS/HTTP/2 from api.openai.com
// (the fake providers of tests/fakes). After a few seconds it prints the
// bridge's and the daemon's memory (VmRSS and VmHWM), then the clients hang
// up and 2 s later what each has kept.
//
// Build and run by hand (not a test), as root: the program makes a private
// network namespace, and the daemon and the bridge run as uid 65534:
//   cmake --build build --target bridge_bench -j2
//   sudo build/bench/bridge_bench [--requests N] [--seconds S] [--rounds N]
//        [--samples N] [--streams N] [--daemon PATH] [--bridge PATH]
//        [--only stalled|stalled-http1|stalled-http2|speed]
// --daemon and --bridge run other builds (default: this build's); --only
// runs just the stalled clients (of both providers, HTTP/2 first, or of
// one), or with "speed" everything but them, so builds can be compared side
// by side in alternating runs.
// Each run stops after N requests (default 20000) or S seconds (default 5),
// whichever comes first. Streaming: --rounds (default 5), --samples streams
// per path per round for the first chunk (default 30), --streams per run at
// 64 at once (default 640, also stopped after S seconds).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <microhttpd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "fake_providers.h"
#include "harness.h"
#include "load.h"
#include "probes.h"
#include "stream_clients.h"
#include "stream_provider.h"
#include "tool_runner.h"

namespace {

using namespace std::chrono_literals;

const std::string k_answer =
    R"({"id":"bench","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"pong"},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":1}})";
const std::string k_frame_request =
    R"({"provider":"vllm","model":"bench-model","messages":[{"role":"user","content":"ping"}]})";
const std::string k_http_request = R"({"model":"vllm/bench-model","messages":[{"role":"user","content":"ping"}]})";

void print_row(const char* path, int concurrency, const bench::RunResult& r) {
  std::printf("%-8s %5d %9zu %8.2f %10.0f %9.3f %9.3f %7zu\n", path, concurrency, r.done, r.seconds,
              r.per_second(), r.p50_us / 1000, r.p99_us / 1000, r.errors);
  std::fflush(stdout);
}

size_t keep_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One chat straight to the daemon, a connection per request as divavo-client
// makes. Not through client_tool::exchange_frame: run as root, the bench
// talks to a daemon of another uid, which that call rightly refuses.
bool plain_chat_through_daemon(const std::string& socket_path) {
  e2e::Client client(socket_path);
  if (!client.send_frame(k_frame_request)) return false;
  const e2e::FrameStream got = e2e::read_frame_stream(client.fd(), 30s, [](const std::string&) { return true; });
  return got.payloads.size() == 1 && got.payloads[0] == R"({"content":"pong"})";
}

// One OpenAI-style client: a keep-alive connection to the bridge.
class bridge_client {
 public:
  explicit bridge_client(const std::string& token) : auth_("Authorization: Bearer " + token) {
    curl_ = curl_easy_init();
    headers_ = curl_slist_append(headers_, auth_.c_str());
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    curl_easy_setopt(curl_, CURLOPT_URL, "http://127.0.0.1:8377/v1/chat/completions");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, k_http_request.c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, keep_body);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 30000L);
  }
  ~bridge_client() {
    curl_easy_cleanup(curl_);
    curl_slist_free_all(headers_);
  }
  bool chat() {
    body_.clear();
    long status = 0;
    if (curl_easy_perform(curl_) != CURLE_OK) return false;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status == 200 && body_.find(R"("content":"pong")") != std::string::npos;
  }

 private:
  std::string auth_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

// ---- streaming

constexpr int k_stream_concurrency = 64;
constexpr int k_open_streams = 256;
constexpr int k_hold_at = 250;

// One of the APIs the bridge serves, streamed: its path, the request, and
// what marks the first content event and the end in its events. `format`
// names the same request to the daemon alone (empty: divavo's own frames).
struct stream_api {
  const char* name;
  const char* path;
  const char* format;
  const char* first_marker;  // the first content event carries "Aaaaaaaa" (bench::chunk_content(0, ...))
  const char* end_marker;
};
// Chat completions reach the daemon with "format": "openai", whose chunks
// the bridge hands on; the daemon alone is asked the same.
const stream_api k_chat_api{"chat completions", "/v1/chat/completions", "openai", R"("content":"A)", "data: [DONE]"};
const stream_api k_stream_apis[] = {
    k_chat_api,
    {"messages", "/v1/messages", "anthropic", R"("text":"A)", "event: message_stop"},
    {"responses", "/v1/responses", "responses", R"("delta":"A)", "event: response.completed"},
};

std::string streamed_body(const bench::StreamShape& shape, const stream_api& api = k_chat_api) {
  const std::string messages = R"([{"role":"user","content":")" + bench::shape_text(shape) + R"("}])";
  if (std::string(api.format) == "anthropic")
    return R"({"model":"vllm/bench-model","stream":true,"max_tokens":4096,"messages":)" + messages + "}";
  if (std::string(api.format) == "responses")
    return R"({"model":"vllm/bench-model","stream":true,"store":false,"input":)" + messages + "}";
  return R"({"model":"vllm/bench-model","stream":true,"messages":)" + messages + "}";
}

// What a streamed answer through the bridge has shown so far.
struct stream_seen {
  const stream_api* api = &k_chat_api;
  std::chrono::steady_clock::time_point started;
  double first_chunk_us = -1;  // to the first bytes of the first content event
  bool done = false;           // the API's last event has come
  std::string tail;
};

size_t on_stream_bytes(char* data, size_t size, size_t n, void* out) {
  auto& seen = *static_cast<stream_seen*>(out);
  seen.tail.append(data, size * n);
  if (seen.first_chunk_us < 0 && seen.tail.find(seen.api->first_marker) != std::string::npos)
    seen.first_chunk_us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - seen.started).count();
  if (seen.tail.find(seen.api->end_marker) != std::string::npos) seen.done = true;
  if (seen.tail.size() > 64) seen.tail.erase(0, seen.tail.size() - 32);
  return size * n;
}

// One OpenAI-style client streaming through the bridge on a keep-alive connection.
class bridge_stream_client {
 public:
  bridge_stream_client(const std::string& token, const std::string& body, const stream_api& api = k_chat_api)
      : auth_("Authorization: Bearer " + token), body_(body), api_(&api),
        url_(std::string("http://127.0.0.1:8377") + api.path) {
    curl_ = curl_easy_init();
    headers_ = curl_slist_append(headers_, auth_.c_str());
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body_.c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, on_stream_bytes);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &seen_);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 60000L);
  }
  ~bridge_stream_client() {
    curl_easy_cleanup(curl_);
    curl_slist_free_all(headers_);
  }
  bridge_stream_client(const bridge_stream_client&) = delete;
  bridge_stream_client& operator=(const bridge_stream_client&) = delete;

  // Starts a stream: the clock starts now (for a multi handle to drive).
  CURL* start() {
    seen_ = stream_seen{};
    seen_.api = api_;
    seen_.started = std::chrono::steady_clock::now();
    return curl_;
  }
  bool stream(double* first_chunk_us = nullptr) {
    start();
    long status = 0;
    const bool ok = curl_easy_perform(curl_) == CURLE_OK;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    if (first_chunk_us != nullptr) *first_chunk_us = seen_.first_chunk_us;
    return ok && status == 200 && seen_.done;
  }
  const stream_seen& seen() const { return seen_; }

 private:
  std::string auth_;
  std::string body_;
  const stream_api* api_;
  std::string url_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  stream_seen seen_;
};

double median_of(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void print_figure(const char* label, const std::vector<double>& values, const char* unit) {
  if (values.empty()) {
    std::printf("  %-48s %12s\n", label, "-");
    return;
  }
  auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  std::printf("  %-48s %12.1f %-8s (%.1f - %.1f)\n", label, median_of(values), unit, *lo, *hi);
}

long threads_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  return -1;
}

struct stream_settings {
  size_t rounds = 5;
  size_t samples = 30;
  size_t streams = 640;
  std::chrono::seconds time{5};
};

// 256 streams through the bridge at once, held mid-way by the provider, from
// one multi handle; prints the bridge's memory and threads before, during
// and after.
void open_streams(bench::StreamProvider& provider, const std::string& token, pid_t bridge_pid) {
  bench::StreamShape shape;
  shape.hold_at = k_hold_at;
  const std::string body = streamed_body(shape);
  provider.set_holding(true);
  const long rss_before = bench::rss_kib(bridge_pid);
  const long threads_before = threads_of(bridge_pid);
  CURLM* multi = curl_multi_init();
  std::vector<std::unique_ptr<bridge_stream_client>> clients;
  auto drive_until = [&](const std::function<bool()>& enough, std::chrono::steady_clock::time_point deadline) {
    int running = 1;
    while (running > 0 && !enough() && std::chrono::steady_clock::now() < deadline) {
      curl_multi_perform(multi, &running);
      curl_multi_poll(multi, nullptr, 0, 50, nullptr);
    }
  };
  auto count = [&](auto pred) {
    int n = 0;
    for (const auto& c : clients) n += pred(c->seen()) ? 1 : 0;
    return n;
  };
  // All at once: a burst past the daemon's listen backlog (128) waits in the
  // bridge for room in the queue.
  for (int i = 0; i < k_open_streams; ++i) {
    clients.push_back(std::make_unique<bridge_stream_client>(token, body));
    curl_multi_add_handle(multi, clients.back()->start());
  }
  // Until every stream that the daemon runs has come to its hold (the rest
  // wait in the daemon for a connection to the provider).
  drive_until([] { return false; }, std::chrono::steady_clock::now() + 2s);
  const long rss_during = bench::rss_kib(bridge_pid);
  const long threads_during = threads_of(bridge_pid);
  const int streaming = count([](const stream_seen& s) { return s.first_chunk_us >= 0; });
  const int held = provider.held();
  provider.set_holding(false);
  drive_until([&] { return count([](const stream_seen& s) { return s.done; }) == k_open_streams; },
              std::chrono::steady_clock::now() + 120s);
  const int done = count([](const stream_seen& s) { return s.done; });
  // How the others ended: HTTP status and libcurl's result, by count.
  std::map<std::string, int> endings;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    long code = 0;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &code);
    if (msg->data.result != CURLE_OK || code != 200)
      ++endings["HTTP " + std::to_string(code) + ", " + curl_easy_strerror(msg->data.result)];
  }
  for (const auto& c : clients) {
    if (c->seen().done) continue;
    std::printf("  the end of one that did not: %s\n", c->seen().tail.c_str());
    break;
  }
  for (auto& c : clients) curl_multi_remove_handle(multi, c->start());
  clients.clear();
  curl_multi_cleanup(multi);
  std::this_thread::sleep_for(200ms);
  std::printf("\n%d streams through the bridge at once, held by the provider after %d of 500 chunks\n",
              k_open_streams, k_hold_at);
  std::printf("  bridge RSS before %ld KiB, during %ld KiB, after %ld KiB\n", rss_before, rss_during,
              bench::rss_kib(bridge_pid));
  std::printf("  bridge threads before %ld, during %ld\n", threads_before, threads_during);
  std::printf("  during: %d streams had their first chunk, %d held at the provider (the daemon opens at most\n"
              "   5 connections to the provider; the other streams wait there, connected)\n",
              streaming, held);
  std::printf("  afterwards %d of %d streams ended with data: [DONE]\n", done, k_open_streams);
  for (const auto& [how, n] : endings) std::printf("  %d ended: %s\n", n, how.c_str());
}

// One API's streaming figures, through the bridge and from the daemon alone
// asked in the same format. False when a stream failed.
bool api_stream_figures(const stream_api& api, const std::string& socket_path, const std::string& token,
                        pid_t bridge_pid, const stream_settings& s) {
  bench::StreamShape shape;  // 500 chunks back to back
  const bench::StreamChat chat = bench::stream_chat(shape, api.format);
  const std::string body = streamed_body(shape, api);
  bridge_stream_client bridge(token, body, api);
  bench::DirectStream direct;
  if (!bridge.stream() || !bench::stream_through_daemon(socket_path, chat) || !direct.stream(chat)) {
    std::fprintf(stderr, "a streamed %s chat failed (through the bridge, the daemon or direct)\n", api.name);
    return false;
  }
  for (int i = 0; i < 10; ++i) {
    bridge.stream();
    bench::stream_through_daemon(socket_path, chat);
    direct.stream(chat);
  }
  if (*api.format == '\0')
    std::printf("\n%s (POST %s; the daemon alone asked for its own full-mode frames)\n", api.name, api.path);
  else
    std::printf("\n%s (POST %s; the daemon alone asked with \"format\": \"%s\")\n", api.name, api.path, api.format);
  std::fflush(stdout);
  std::vector<double> first_bridge, first_daemon, first_direct, over_daemon, over_direct;
  std::vector<double> rate_bridge, rate_daemon, share, cpu_bridge, cpu_relay;
  size_t errors = 0;
  for (size_t round = 0; round < s.rounds; ++round) {
    std::vector<double> b, d, p;
    for (size_t i = 0; i < s.samples; ++i) {
      double us = -1;
      if (bridge.stream(&us) && us >= 0) b.push_back(us); else ++errors;
      if (bench::stream_through_daemon(socket_path, chat, &us)) d.push_back(us); else ++errors;
      if (direct.stream(chat, &us)) p.push_back(us); else ++errors;
    }
    first_bridge.push_back(median_of(b));
    first_daemon.push_back(median_of(d));
    first_direct.push_back(median_of(p));
    over_daemon.push_back(median_of(b) - median_of(d));
    over_direct.push_back(median_of(b) - median_of(p));

    const bench::Limits limits{s.streams, s.time};
    const double bridge_cpu0 = bench::cpu_seconds(bridge_pid);
    const bench::RunResult via_bridge = bench::run_load(k_stream_concurrency, limits, [&] {
      auto client = std::make_shared<bridge_stream_client>(token, body, api);
      return bench::Worker([client] { return client->stream(); });
    });
    const double bridge_cpu = bench::cpu_seconds(bridge_pid) - bridge_cpu0;
    const bench::RunResult via_daemon = bench::run_load(k_stream_concurrency, limits, [&] {
      return bench::Worker([&] { return bench::stream_through_daemon(socket_path, chat); });
    });
    errors += via_bridge.errors + via_daemon.errors;
    const double br = static_cast<double>(via_bridge.done - via_bridge.errors) * 500 / via_bridge.seconds;
    const double dr = static_cast<double>(via_daemon.done - via_daemon.errors) * 500 / via_daemon.seconds;
    rate_bridge.push_back(br);
    rate_daemon.push_back(dr);
    if (dr > 0) share.push_back(100 * br / dr);
    const double streamed_chunks = static_cast<double>(via_bridge.done - via_bridge.errors) * 500;
    if (streamed_chunks > 0 && bridge_cpu0 >= 0) cpu_bridge.push_back(bridge_cpu * 1e6 / streamed_chunks);
    double relay_cpu = 0;
    int relayed = 0;
    for (int i = 0; i < 5; ++i) {
      const double one = bench::reference_relay_stream(chat);
      if (one >= 0) relay_cpu += one, ++relayed;
    }
    if (relayed > 0) cpu_relay.push_back(relay_cpu * 1e6 / (relayed * 500.0));
    std::printf("round %zu: first event %.0f|%.0f|%.0f us (bridge|daemon|direct), %.0f|%.0f events/s (bridge|daemon)\n",
                round + 1, first_bridge.back(), first_daemon.back(), first_direct.back(), br, dr);
    std::fflush(stdout);
  }
  std::printf("medians over %zu rounds (min - max), %s\n", s.rounds, api.name);
  print_figure("first event p50, bridge", first_bridge, "us");
  print_figure("first event p50, daemon alone", first_daemon, "us");
  print_figure("first chunk p50, provider direct", first_direct, "us");
  print_figure("  added by the bridge over the daemon", over_daemon, "us");
  print_figure("  added by bridge and daemon over direct", over_direct, "us");
  print_figure("content events/s at 64 streams, bridge", rate_bridge, "");
  print_figure("content events/s at 64 streams, daemon alone", rate_daemon, "");
  print_figure("  bridge as a share of the daemon alone", share, "%");
  print_figure("bridge CPU per chunk at 64 streams", cpu_bridge, "us");
  print_figure("reference relay CPU per chunk, one stream", cpu_relay, "us");
  std::printf("  failed streams: %zu\n", errors);
  std::fflush(stdout);
  return errors == 0;
}

// The streaming half: the provider now streams, and each API the bridge
// serves is measured in turn.
bool stream_figures(const std::string& socket_path, const std::string& token, pid_t bridge_pid,
                    const stream_settings& s) {
  bench::StreamProvider provider;
  if (!provider.start()) return false;
  std::printf("streamed chats of 500 chunks, back to back; per API %zu rounds of %zu streams each path, then %zu\n"
              "streams at %d at once (or %lld s) each path\n",
              s.rounds, s.samples, s.streams, k_stream_concurrency, static_cast<long long>(s.time.count()));
  bool ok = true;
  for (const stream_api& api : k_stream_apis) ok = api_stream_figures(api, socket_path, token, bridge_pid, s) && ok;
  std::printf("\nidle bridge: RSS %ld KiB, threads %ld\n", bench::rss_kib(bridge_pid), threads_of(bridge_pid));
  open_streams(provider, token, bridge_pid);
  return ok;
}

// ---- stalled clients

constexpr int k_stalled_streams = 256;
constexpr int k_stalled_rcvbuf = 4096;
constexpr auto k_stalled_hold = 4s;
constexpr auto k_stalled_after = 2s;

// Starts the peak (VmHWM) of `pid` again from its current RSS.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// Sends one streamed chat to the bridge on a socket that takes at most a
// few KiB and is never read; -1 if it could not.
int stalled_client(const std::string& token, const std::string& body) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &k_stalled_rcvbuf, sizeof k_stalled_rcvbuf);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(8377);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:8377\r\nAuthorization: Bearer " +
                              token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

struct memory_sample {
  long bridge_rss = -1, bridge_peak = -1, daemon_rss = -1, daemon_peak = -1;
};

memory_sample sample(pid_t bridge_pid, pid_t daemon_pid) {
  return {bench::rss_kib(bridge_pid), bench::peak_rss_kib(bridge_pid), bench::rss_kib(daemon_pid),
          bench::peak_rss_kib(daemon_pid)};
}

// 256 stalled clients of one provider: memory while they stall and after
// they hang up.
void stalled_round(const char* label, const std::string& model, const std::string& token, pid_t bridge_pid,
                   pid_t daemon_pid) {
  const std::string body =
      R"({"model":")" + model + R"(","stream":true,"messages":[{"role":"user","content":"stall"}]})";
  const memory_sample idle = sample(bridge_pid, daemon_pid);
  reset_peak(bridge_pid);
  reset_peak(daemon_pid);
  std::vector<int> fds;
  for (int i = 0; i < k_stalled_streams; ++i)
    if (int fd = stalled_client(token, body); fd >= 0) fds.push_back(fd);
  std::this_thread::sleep_for(k_stalled_hold);
  const memory_sample stalled = sample(bridge_pid, daemon_pid);
  int answered = 0;  // clients with answer bytes waiting in their buffer
  for (int fd : fds) {
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) ++answered;
  }
  for (int fd : fds) close(fd);
  std::this_thread::sleep_for(k_stalled_after);
  const memory_sample after = sample(bridge_pid, daemon_pid);
  std::printf("  %-14s %4zu %5d | %8ld %8ld %8ld %8ld | %8ld %8ld %8ld %8ld\n", label, fds.size(), answered,
              idle.bridge_rss, stalled.bridge_rss, stalled.bridge_peak, after.bridge_rss, idle.daemon_rss,
              stalled.daemon_rss, stalled.daemon_peak, after.daemon_rss);
  std::fflush(stdout);
}

// The provider streams 1 GB to every chat: one chunk of about 1 KiB,
// repeated as the daemon reads.
bool stalled_clients(const std::string& token, pid_t bridge_pid, pid_t daemon_pid, const e2e::TestCa& ca,
                     const std::string& which) {
  e2e::FakeProviders providers(ca);
  if (!providers.start()) {
    std::fprintf(stderr, "the fake providers did not start\n");
    return false;
  }
  e2e::ProviderReply reply;
  reply.stream.emplace();
  reply.stream->events = {
      "data: {\"id\":\"s\",\"object\":\"chat.completion.chunk\",\"model\":\"fake\",\"choices\":[{\"index\":0,"
      "\"delta\":{\"content\":\"" + std::string(1000, 'x') + "\"},\"finish_reason\":null}]}\n\n",
      "data: [DONE]\n\n"};
  reply.stream->repeat_index = 0;
  reply.stream->repeat_count = 1000000;
  if (!providers.script({"127.0.0.1", 8000, "", ""}, reply) || !providers.script({"api.openai.com", 0, "", ""}, reply)) {
    std::fprintf(stderr, "could not script the fake providers\n");
    return false;
  }
  std::printf("\n%d streamed chats through the bridge whose clients never read (SO_RCVBUF %d), the provider\n"
              "streaming 1 GB to each; memory in KiB: idle, after %lld s of stalling (RSS and peak), %lld s after\n"
              "the clients hung up\n",
              k_stalled_streams, k_stalled_rcvbuf, static_cast<long long>(k_stalled_hold.count()),
              static_cast<long long>(k_stalled_after.count()));
  std::printf("  %-14s %4s %5s | %8s %8s %8s %8s | %8s %8s %8s %8s\n", "provider", "sent", "fed", "br idle",
              "br RSS", "br peak", "br kept", "dm idle", "dm RSS", "dm peak", "dm kept");
  if (which != "http1") stalled_round("HTTPS/HTTP2", "openai/gpt-4o-mini", token, bridge_pid, daemon_pid);
  if (which != "http2") stalled_round("HTTP/1.1", "vllm/bench-model", token, bridge_pid, daemon_pid);
  std::printf("  (sent: requests sent; fed: clients with answer bytes waiting unread. Over HTTP/1.1 the daemon\n"
              "   opens at most 5 connections to the host, so 5 streams run and the rest wait in the daemon)\n");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  size_t max_requests = 20000;
  long max_seconds = 5;
  stream_settings streaming;
  std::string daemon_binary, bridge_binary = DIVAVO_BRIDGE_BINARY;
  std::string only;  // "stalled", "stalled-http1" or "stalled-http2": just those
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    const size_t value = std::strtoul(argv[i + 1], nullptr, 10);
    if (flag == "--daemon") daemon_binary = argv[i + 1];
    else if (flag == "--bridge") bridge_binary = argv[i + 1];
    else if (flag == "--only") only = argv[i + 1];
    else if (flag == "--requests") max_requests = value;
    else if (flag == "--seconds") max_seconds = static_cast<long>(value);
    else if (flag == "--rounds") streaming.rounds = std::max<size_t>(value, 1);
    else if (flag == "--samples") streaming.samples = std::max<size_t>(value, 1);
    else if (flag == "--streams") streaming.streams = std::max<size_t>(value, 1);
  }
  streaming.time = std::chrono::seconds(max_seconds);
  if (!e2e::enter_test_network()) {
    std::fprintf(stderr, "bridge_bench must run as root (private network namespace, daemon as uid 65534)\n");
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // Every request, whatever its path, gets the answer once its body is in.
  auto answer = [](void*, MHD_Connection* connection, const char*, const char*, const char*, const char*,
                   size_t* upload_data_size, void** req_cls) -> MHD_Result {
    static int headers_seen;
    if (*req_cls == nullptr) {
      *req_cls = &headers_seen;
      return MHD_YES;
    }
    if (*upload_data_size > 0) {
      *upload_data_size = 0;
      return MHD_YES;
    }
    MHD_Response* response = MHD_create_response_from_buffer(k_answer.size(), const_cast<char*>(k_answer.data()),
                                                             MHD_RESPMEM_PERSISTENT);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
    MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
  };
  sockaddr_in provider_address{};
  provider_address.sin_family = AF_INET;
  provider_address.sin_port = htons(8000);
  provider_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  MHD_Daemon* provider = MHD_start_daemon(MHD_USE_EPOLL_INTERNALLY, 8000, nullptr, nullptr, answer, nullptr,
                                          MHD_OPTION_SOCK_ADDR, &provider_address,
                                          MHD_OPTION_THREAD_POOL_SIZE, 2u, MHD_OPTION_END);
  if (provider == nullptr) {
    std::fprintf(stderr, "the provider cannot listen on 127.0.0.1:8000\n");
    return 1;
  }

  e2e::TestCa ca;  // for the HTTPS provider of the stalled clients
  e2e::TempHome home;
  e2e::LaunchOptions d;
  d.args = {"--log"};
  d.home = home.path();
  d.env = {"SSL_CERT_FILE=" + ca.ca_pem()};
  if (!daemon_binary.empty()) d.binary = e2e::reachable_copy(daemon_binary);
  e2e::Daemon daemon(std::move(d));
  e2e::LaunchOptions o;
  o.binary = e2e::reachable_copy(bridge_binary);
  o.home = home.path();
  e2e::Daemon bridge(std::move(o));
  int status = 1;
  std::string token;
  if (!ca.ok()) {
    std::fprintf(stderr, "could not make the test CA\n");
  } else if (!home.ok() || !daemon.wait_ready()) {
    std::fprintf(stderr, "daemon did not start:\n%s\n", daemon.stderr_text().c_str());
  } else if (!bridge.wait_for_stderr("divavo-bridge: serving", 10s)) {
    std::fprintf(stderr, "bridge did not start:\n%s\n", bridge.stderr_text().c_str());
  } else if (!std::getline(std::ifstream(home.path() + "/.config/divavo/bridge-token"), token) ||
             !bridge_client(token).chat()) {
    std::fprintf(stderr, "warm-up chat through the bridge failed:\n%s\n", bridge.stderr_text().c_str());
  } else {
    const std::string socket_path = home.socket_path();
    std::printf("daemon %s, bridge %s\n", daemon_binary.empty() ? "(this build)" : daemon_binary.c_str(),
                bridge_binary.c_str());
    if (only.rfind("stalled", 0) == 0) {
      MHD_stop_daemon(provider);
      provider = nullptr;
      const std::string which = only == "stalled" ? "both" : only.substr(only.find('-') + 1);
      status = stalled_clients(token, bridge.pid(), daemon.pid(), ca, which) ? 0 : 1;
    } else {
      std::printf("chats of %zu bytes (frame) / %zu bytes (HTTP) against a loopback provider answering %zu bytes\n",
                  k_frame_request.size(), k_http_request.size(), k_answer.size());
      std::printf("at most %zu requests or %ld s per run\n\n", max_requests, max_seconds);
      std::printf("%-8s %5s %9s %8s %10s %9s %9s %7s\n", "path", "conc", "requests", "seconds", "req/s", "p50 ms",
                  "p99 ms", "errors");
      const bench::Limits limits{max_requests, std::chrono::seconds(max_seconds)};
      for (int concurrency : {1, 64}) {
        bench::RunResult direct = bench::run_load(concurrency, limits, [&] {
          return bench::Worker([&socket_path] { return plain_chat_through_daemon(socket_path); });
        });
        print_row("daemon", concurrency, direct);
        const double bridge_cpu0 = bench::cpu_seconds(bridge.pid());
        bench::RunResult bridged = bench::run_load(concurrency, limits, [&] {
          auto client = std::make_shared<bridge_client>(token);
          return bench::Worker([client] { return client->chat(); });
        });
        const double bridge_cpu = bench::cpu_seconds(bridge.pid()) - bridge_cpu0;
        print_row("bridge", concurrency, bridged);
        std::printf("%-8s %5d added p50 %.3f ms, p99 %.3f ms; bridge CPU %.1f us a chat\n\n", "", concurrency,
                    (bridged.p50_us - direct.p50_us) / 1000, (bridged.p99_us - direct.p99_us) / 1000,
                    bridged.done > 0 ? bridge_cpu * 1e6 / static_cast<double>(bridged.done) : -1.0);
      }
      // The stream provider takes the provider's port.
      MHD_stop_daemon(provider);
      provider = nullptr;
      status = stream_figures(socket_path, token, bridge.pid(), streaming) ? 0 : 1;
      if (only != "speed" && !stalled_clients(token, bridge.pid(), daemon.pid(), ca, "both")) status = 1;
    }
  }
  if (bridge.started() && bridge.stop() != 0) status = 1;
  if (daemon.started() && daemon.stop() != 0) status = 1;
  if (provider != nullptr) MHD_stop_daemon(provider);
  curl_global_cleanup();
  return status;
}
