// bridge_bench: what divavo-bridge adds on top of the daemon.
//
// Sends the same small chat (a) straight to the daemon over its socket, one
// connection per request as divavo-client does, and (b) through the bridge
// as an OpenAI client would (HTTP/1.1 keep-alive, one connection per client),
// at concurrency 1 and 64, and prints requests/s with p50/p99 latency for
// each and the difference of the medians. The provider is a cpp-httplib
// server inside this program that answers at once on 127.0.0.1:8000 (the
// "vllm" row), so the figures show the daemon's and the bridge's own cost.
//
// Build and run by hand (not a test), as root: the program makes a private
// network namespace, and the daemon and the bridge run as uid 65534:
//   cmake --build build --target bridge_bench -j2
//   sudo build/bench/bridge_bench [--requests N] [--seconds S]
// Each run stops after N requests (default 20000) or S seconds (default 5),
// whichever comes first.
#include <curl/curl.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/frame_exchange.h"
#include "harness.h"
#include "tool_runner.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string k_answer =
    R"({"id":"bench","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"pong"},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":1}})";
const std::string k_frame_request =
    R"({"provider":"vllm","model":"bench-model","messages":[{"role":"user","content":"ping"}]})";
const std::string k_http_request = R"({"model":"vllm/bench-model","messages":[{"role":"user","content":"ping"}]})";

struct run_result {
  size_t done = 0;
  size_t errors = 0;
  double seconds = 0;
  double p50_ms = 0;
  double p99_ms = 0;
};

run_result run_load(int concurrency, size_t max_requests, std::chrono::seconds max_time,
                    const std::function<std::function<bool()>()>& make_worker) {
  std::atomic<size_t> issued{0};
  std::atomic<size_t> errors{0};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(concurrency));
  const auto started = clock_type::now();
  const auto deadline = started + max_time;
  std::vector<std::thread> threads;
  for (int w = 0; w < concurrency; ++w) {
    threads.emplace_back([&, w] {
      std::function<bool()> one_chat = make_worker();
      while (issued.fetch_add(1) < max_requests && clock_type::now() < deadline) {
        const auto t0 = clock_type::now();
        const bool ok = one_chat();
        latencies[static_cast<size_t>(w)].push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
        if (!ok) errors.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  run_result r;
  r.seconds = std::chrono::duration<double>(clock_type::now() - started).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  r.done = all.size();
  r.errors = errors.load();
  if (!all.empty()) {
    r.p50_ms = all[all.size() / 2];
    r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return r;
}

void print_row(const char* path, int concurrency, const run_result& r) {
  std::printf("%-8s %5d %9zu %8.2f %10.0f %9.3f %9.3f %7zu\n", path, concurrency, r.done, r.seconds,
              r.seconds > 0 ? r.done / r.seconds : 0.0, r.p50_ms, r.p99_ms, r.errors);
  std::fflush(stdout);
}

size_t keep_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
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

}  // namespace

int main(int argc, char** argv) {
  size_t max_requests = 20000;
  long max_seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--requests") max_requests = std::strtoul(argv[i + 1], nullptr, 10);
    else if (flag == "--seconds") max_seconds = std::strtol(argv[i + 1], nullptr, 10);
  }
  if (!e2e::enter_test_network()) {
    std::fprintf(stderr, "bridge_bench must run as root (private network namespace, daemon as uid 65534)\n");
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);

  httplib::Server provider;
  provider.new_task_queue = [] { return new httplib::ThreadPool(96); };
  provider.set_tcp_nodelay(true);
  provider.Post("/v1/chat/completions",
                [](const httplib::Request&, httplib::Response& res) { res.set_content(k_answer, "application/json"); });
  if (!provider.bind_to_port("127.0.0.1", 8000)) {
    std::fprintf(stderr, "the provider cannot listen on 127.0.0.1:8000\n");
    return 1;
  }
  std::thread provider_thread([&] { provider.listen_after_bind(); });

  e2e::TempHome home;
  e2e::Daemon daemon(home, {"--log"});
  e2e::LaunchOptions o;
  o.binary = tools_test::reachable_copy(DIVAVO_BRIDGE_BINARY);
  o.home = home.path();
  e2e::Daemon bridge(std::move(o));
  int status = 1;
  std::string token;
  if (!home.ok() || !daemon.wait_ready()) {
    std::fprintf(stderr, "daemon did not start:\n%s\n", daemon.stderr_text().c_str());
  } else if (!bridge.wait_for_stderr("divavo-bridge: serving", 10s)) {
    std::fprintf(stderr, "bridge did not start:\n%s\n", bridge.stderr_text().c_str());
  } else if (!std::getline(std::ifstream(home.path() + "/.config/divavo/bridge-token"), token) ||
             !bridge_client(token).chat()) {
    std::fprintf(stderr, "warm-up chat through the bridge failed:\n%s\n", bridge.stderr_text().c_str());
  } else {
    const std::string socket_path = home.socket_path();
    std::printf("chats of %zu bytes (frame) / %zu bytes (HTTP) against a loopback provider answering %zu bytes\n",
                k_frame_request.size(), k_http_request.size(), k_answer.size());
    std::printf("at most %zu requests or %ld s per run\n\n", max_requests, max_seconds);
    std::printf("%-8s %5s %9s %8s %10s %9s %9s %7s\n", "path", "conc", "requests", "seconds", "req/s", "p50 ms",
                "p99 ms", "errors");
    for (int concurrency : {1, 64}) {
      run_result direct = run_load(concurrency, max_requests, std::chrono::seconds(max_seconds), [&] {
        return std::function<bool()>([&socket_path] {
          client_tool::exchange_result r = client_tool::exchange_frame(socket_path, k_frame_request, 30000);
          return r.status == client_tool::exchange_status::ok && r.reply == R"({"content":"pong"})";
        });
      });
      print_row("daemon", concurrency, direct);
      run_result bridged = run_load(concurrency, max_requests, std::chrono::seconds(max_seconds), [&] {
        auto client = std::make_shared<bridge_client>(token);
        return std::function<bool()>([client] { return client->chat(); });
      });
      print_row("bridge", concurrency, bridged);
      std::printf("%-8s %5d added p50 %.3f ms, p99 %.3f ms\n\n", "", concurrency, bridged.p50_ms - direct.p50_ms,
                  bridged.p99_ms - direct.p99_ms);
    }
    status = 0;
  }
  if (bridge.started() && bridge.stop() != 0) status = 1;
  if (daemon.started() && daemon.stop() != 0) status = 1;
  provider.stop();
  provider_thread.join();
  curl_global_cleanup();
  return status;
}
