// divavo_bench: what the daemon costs on top of a provider.
//
// Sends the same chat requests (a) through the daemon, one client connection
// per request as real clients do, and (b) straight to the provider over
// HTTP/1.1 keep-alive connections, at concurrency 1 and 64, and prints
// requests/s with p50/p99 latency for each. The provider is a tiny HTTP/1.1
// server inside this program that answers at once, on 127.0.0.1:8000 (the
// "vllm" row), so the figures show the daemon's own overhead.
//
// Build and run by hand (not a test), as root: the program makes a private
// network namespace, and the daemon refuses root so it runs as uid 65534:
//   cmake --build build --target divavo_bench -j2
//   sudo build/bench/divavo_bench [--requests N] [--seconds S]
// Each run stops after N requests (default 20000) or S seconds (default 10),
// whichever comes first.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "harness.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int k_provider_port = 8000;
const std::string k_answer =
    R"({"id":"bench","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"pong"},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":1}})";
const std::string k_client_request =
    R"({"provider":"vllm","model":"bench-model","messages":[{"role":"user","content":"ping"}]})";
// What the daemon sends for k_client_request; the direct path sends the same.
const std::string k_provider_body = R"({"messages":[{"role":"user","content":"ping"}],"model":"bench-model"})";
const std::string k_expected_reply = R"({"content":"pong"})";

// ---------------------------------------------------------------------------
// The fast provider: one epoll thread, HTTP/1.1 keep-alive, fixed answer.

class FastProvider {
 public:
  bool start() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(k_provider_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 512) != 0) {
      perror("provider bind/listen");
      return false;
    }
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    add(listen_fd_);
    add(stop_pipe_[0]);
    response_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(k_answer.size()) + "\r\n\r\n" + k_answer;
    thread_ = std::thread([this] { run(); });
    return true;
  }

  ~FastProvider() {
    if (thread_.joinable()) {
      (void)!write(stop_pipe_[1], "x", 1);
      thread_.join();
    }
    for (auto& [fd, buf] : conns_) close(fd);
    for (int fd : {listen_fd_, epoll_fd_, stop_pipe_[0], stop_pipe_[1]})
      if (fd >= 0) close(fd);
  }

 private:
  void add(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  }

  void run() {
    epoll_event events[64];
    for (;;) {
      int n = epoll_wait(epoll_fd_, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == stop_pipe_[0]) return;
        if (fd == listen_fd_) {
          int c;
          while ((c = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            conns_[c];
            add(c);
          }
          continue;
        }
        on_readable(fd);
      }
    }
  }

  void on_readable(int fd) {
    std::string& buf = conns_[fd];
    char chunk[16384];
    for (;;) {
      ssize_t got = read(fd, chunk, sizeof chunk);
      if (got > 0) {
        buf.append(chunk, static_cast<size_t>(got));
        continue;
      }
      if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        conns_.erase(fd);
        close(fd);
        return;
      }
      break;
    }
    // Answer every complete request in the buffer (headers + Content-Length body).
    for (;;) {
      size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) return;
      size_t body_len = 0;
      std::string head = buf.substr(0, end);
      std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
      size_t cl = head.find("\r\ncontent-length:");
      if (cl != std::string::npos) body_len = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
      if (buf.size() < end + 4 + body_len) {
        if (head.find("\r\nexpect: 100-continue") != std::string::npos) send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
        return;
      }
      buf.erase(0, end + 4 + body_len);
      send_all(fd, response_);
    }
  }

  static void send_all(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t put = write(fd, data.data() + off, data.size() - off);
      if (put > 0) {
        off += static_cast<size_t>(put);
      } else if (put < 0 && (errno == EAGAIN || errno == EINTR)) {
        std::this_thread::yield();  // answers are small; the buffer drains quickly
      } else {
        return;
      }
    }
  }

  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::string response_;
  std::unordered_map<int, std::string> conns_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Blocking socket helpers for the load generators.

bool write_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t put = write(fd, data.data() + off, data.size() - off);
    if (put <= 0) {
      if (put < 0 && errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(put);
  }
  return true;
}

bool read_exact(int fd, char* out, size_t len) {
  size_t have = 0;
  while (have < len) {
    ssize_t got = read(fd, out + have, len - have);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return false;
    }
    have += static_cast<size_t>(got);
  }
  return true;
}

// One chat through the daemon: connect, one frame out, one frame back.
bool chat_through_daemon(const std::string& socket_path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            write_all(fd, e2e::frame(k_client_request));
  unsigned char prefix[4];
  std::string reply;
  if (ok && read_exact(fd, reinterpret_cast<char*>(prefix), 4)) {
    uint32_t len = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) | (uint32_t{prefix[2]} << 8) | prefix[3];
    reply.resize(len);
    ok = read_exact(fd, reply.data(), len);
  } else {
    ok = false;
  }
  close(fd);
  return ok && reply == k_expected_reply;
}

// A keep-alive HTTP/1.1 connection straight to the provider.
class DirectConnection {
 public:
  ~DirectConnection() {
    if (fd_ >= 0) close(fd_);
  }
  bool chat() {
    if (fd_ < 0 && !connect_provider()) return false;
    static const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n"
                                       "Accept: */*\r\nContent-Type: application/json\r\nContent-Length: " +
                                       std::to_string(k_provider_body.size()) + "\r\n\r\n" + k_provider_body;
    if (!write_all(fd_, request)) return reconnect_failed();
    // Read the header block, then exactly Content-Length body bytes.
    std::string buf;
    char chunk[4096];
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t got = read(fd_, chunk, sizeof chunk);
      if (got <= 0) return reconnect_failed();
      buf.append(chunk, static_cast<size_t>(got));
    }
    size_t cl = buf.find("Content-Length: ");
    if (cl == std::string::npos || cl > end) return reconnect_failed();
    size_t body_len = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
    std::string body = buf.substr(end + 4);
    if (body.size() < body_len) {
      size_t have = body.size();
      body.resize(body_len);
      if (!read_exact(fd_, body.data() + have, body_len - have)) return reconnect_failed();
    }
    return body == k_answer;
  }

 private:
  bool connect_provider() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(k_provider_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    close(fd_);
    fd_ = -1;
    return false;
  }
  bool reconnect_failed() {
    close(fd_);
    fd_ = -1;
    return false;
  }
  int fd_ = -1;
};

// ---------------------------------------------------------------------------
// One measured run.

struct RunResult {
  size_t done = 0;
  size_t errors = 0;
  double seconds = 0;
  double p50_ms = 0;
  double p99_ms = 0;
};

template <typename MakeWorker>
RunResult run_load(int concurrency, size_t max_requests, std::chrono::seconds max_time, MakeWorker make_worker) {
  std::atomic<size_t> issued{0};
  std::atomic<size_t> errors{0};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(concurrency));
  auto started = clock_type::now();
  auto deadline = started + max_time;
  std::vector<std::thread> threads;
  for (int w = 0; w < concurrency; ++w) {
    threads.emplace_back([&, w] {
      auto one_chat = make_worker();
      while (issued.fetch_add(1) < max_requests && clock_type::now() < deadline) {
        auto t0 = clock_type::now();
        bool ok = one_chat();
        auto t1 = clock_type::now();
        latencies[static_cast<size_t>(w)].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        if (!ok) errors.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  RunResult result;
  result.seconds = std::chrono::duration<double>(clock_type::now() - started).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  result.done = all.size();
  result.errors = errors.load();
  if (!all.empty()) {
    result.p50_ms = all[all.size() / 2];
    result.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return result;
}

void print_row(const char* path, int concurrency, const RunResult& r) {
  std::printf("%-8s %5d %9zu %8.2f %10.0f %9.3f %9.3f %7zu\n", path, concurrency, r.done, r.seconds,
              r.seconds > 0 ? r.done / r.seconds : 0.0, r.p50_ms, r.p99_ms, r.errors);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  size_t max_requests = 20000;
  long max_seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--requests") max_requests = std::strtoul(argv[i + 1], nullptr, 10);
    else if (flag == "--seconds") max_seconds = std::strtol(argv[i + 1], nullptr, 10);
  }
  if (!e2e::enter_test_network()) {
    std::fprintf(stderr, "divavo_bench must run as root (private network namespace, daemon as uid 65534)\n");
    return 1;
  }
  FastProvider provider;
  if (!provider.start()) return 1;
  e2e::TempHome home;
  // --log keeps the daemon in the foreground at the cost of one journal line
  // per chat, which is closer to real use than the --debug dumps.
  e2e::Daemon daemon(home, {"--log"});
  if (!home.ok() || !daemon.wait_ready()) {
    std::fprintf(stderr, "daemon did not start:\n%s\n", daemon.stderr_text().c_str());
    return 1;
  }
  const std::string socket_path = home.socket_path();
  if (!chat_through_daemon(socket_path)) {
    std::fprintf(stderr, "warm-up chat through the daemon failed:\n%s\n", daemon.stderr_text().c_str());
    return 1;
  }

  std::printf("chats of %zu bytes against a loopback provider answering %zu bytes at once\n",
              k_client_request.size(), k_answer.size());
  std::printf("at most %zu requests or %ld s per run\n\n", max_requests, max_seconds);
  std::printf("%-8s %5s %9s %8s %10s %9s %9s %7s\n", "path", "conc", "requests", "seconds", "req/s", "p50 ms",
              "p99 ms", "errors");
  for (int concurrency : {1, 64}) {
    auto direct = run_load(concurrency, max_requests, std::chrono::seconds(max_seconds), [] {
      return [conn = std::make_shared<DirectConnection>()] { return conn->chat(); };
    });
    print_row("direct", concurrency, direct);
    auto through = run_load(concurrency, max_requests, std::chrono::seconds(max_seconds), [&] {
      return [&socket_path] { return chat_through_daemon(socket_path); };
    });
    print_row("daemon", concurrency, through);
  }
  int status = daemon.stop();
  if (status != 0) std::fprintf(stderr, "daemon exit status %d\n", status);
  return status == 0 ? 0 : 1;
}
