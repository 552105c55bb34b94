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
// Build and run by hand (not a test), as root: the program makes a private
// network namespace, and the daemon and the bridge run as uid 65534:
//   cmake --build build --target bridge_bench -j2
//   sudo build/bench/bridge_bench [--requests N] [--seconds S]
// Each run stops after N requests (default 20000) or S seconds (default 5),
// whichever comes first.
#include <curl/curl.h>
#include <netinet/in.h>
#include <microhttpd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "client/frame_exchange.h"
#include "harness.h"
#include "load.h"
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

  e2e::TempHome home;
  e2e::Daemon daemon(home, {"--log"});
  e2e::LaunchOptions o;
  o.binary = e2e::reachable_copy(DIVAVO_BRIDGE_BINARY);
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
    const bench::Limits limits{max_requests, std::chrono::seconds(max_seconds)};
    for (int concurrency : {1, 64}) {
      bench::RunResult direct = bench::run_load(concurrency, limits, [&] {
        return bench::Worker([&socket_path] {
          client_tool::exchange_result r = client_tool::exchange_frame(socket_path, k_frame_request, 30000);
          return r.status == client_tool::exchange_status::ok && r.reply == R"({"content":"pong"})";
        });
      });
      print_row("daemon", concurrency, direct);
      bench::RunResult bridged = bench::run_load(concurrency, limits, [&] {
        auto client = std::make_shared<bridge_client>(token);
        return bench::Worker([client] { return client->chat(); });
      });
      print_row("bridge", concurrency, bridged);
      std::printf("%-8s %5d added p50 %.3f ms, p99 %.3f ms\n\n", "", concurrency,
                  (bridged.p50_us - direct.p50_us) / 1000, (bridged.p99_us - direct.p99_us) / 1000);
    }
    status = 0;
  }
  if (bridge.started() && bridge.stop() != 0) status = 1;
  if (daemon.started() && daemon.stop() != 0) status = 1;
  MHD_stop_daemon(provider);
  curl_global_cleanup();
  return status;
}
