// The bridge's server carrying a streamed full reply, in-process: a bridge
// server on a loopback port in front of a stand-in daemon on a UNIX socket
// that writes the chunks of the daemon's OpenAI format with pauses between
// them, and libcurl as the
// HTTP client. Shows that each frame reaches the client as it comes, that
// a client that stops reading stops the bridge reading frames, and that a
// client leaving mid-stream closes the frame exchange at once.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bridge/bridge_server.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

std::string frame(const std::string& payload) {
  std::string f(4, '\0');
  const uint32_t n = static_cast<uint32_t>(payload.size());
  f[0] = static_cast<char>(n >> 24);
  f[1] = static_cast<char>(n >> 16);
  f[2] = static_cast<char>(n >> 8);
  f[3] = static_cast<char>(n);
  return f + payload;
}

// A port nobody listens on now (the kernel's pick, released again).
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  close(fd);
  return ntohs(addr.sin_port);
}

// Stands in for the daemon: takes one request frame, then writes `frames`
// `gap` apart, and notes when the bridge closes the exchange.
class stand_in_daemon {
 public:
  stand_in_daemon(std::vector<std::string> frames, std::chrono::milliseconds gap)
      : frames_(std::move(frames)), gap_(gap) {
    char dir[] = "/tmp/divavo-bridge-stream.XXXXXX";
    dir_ = mkdtemp(dir);
    path_ = dir_ + "/vaska.sock";
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ok_ = bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(listen_fd_, 8) == 0;
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  ~stand_in_daemon() {
    shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listen_fd_);
    std::filesystem::remove_all(dir_);
  }

  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }
  std::string request() const { return request_; }
  // When the bridge closed the exchange; unset while it is open.
  std::atomic<bool> closed_by_bridge{false};
  std::atomic<bool> finished{false};
  // Frame bytes the bridge has taken so far.
  std::atomic<size_t> bytes_taken{0};

 private:
  // Blocks while the bridge reads none of it, for 15 s at most.
  bool send_all(int fd, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        at += static_cast<size_t>(n);
        bytes_taken += static_cast<size_t>(n);
        continue;
      }
      pollfd p{fd, POLLOUT, 0};
      if (n < 0 && errno == EAGAIN && poll(&p, 1, 15000) > 0 && (p.revents & POLLOUT)) continue;
      closed_by_bridge = true;
      return false;
    }
    return true;
  }

  void run() {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char prefix[4];
    if (recv(fd, prefix, 4, MSG_WAITALL) == 4) {
      const size_t n = static_cast<size_t>(static_cast<unsigned char>(prefix[0])) << 24 |
                       static_cast<size_t>(static_cast<unsigned char>(prefix[1])) << 16 |
                       static_cast<size_t>(static_cast<unsigned char>(prefix[2])) << 8 |
                       static_cast<size_t>(static_cast<unsigned char>(prefix[3]));
      std::string body(n, '\0');
      if (recv(fd, body.data(), n, MSG_WAITALL) == static_cast<ssize_t>(n)) request_ = body;
    }
    for (const std::string& f : frames_) {
      // Waiting for the next frame's time, watch for the bridge hanging up.
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      if (poll(&p, 1, static_cast<int>(gap_.count())) > 0) {
        char c;
        if (recv(fd, &c, 1, MSG_DONTWAIT) <= 0) {
          closed_by_bridge = true;
          break;
        }
      }
      if (!send_all(fd, frame(f))) break;
    }
    finished = true;
    close(fd);
  }

  std::vector<std::string> frames_;
  std::chrono::milliseconds gap_;
  std::string dir_, path_;
  int listen_fd_ = -1;
  bool ok_ = false;
  std::string request_;
  std::thread thread_;
};

// A "Field:" of /proc/self/status in KiB.
long memory_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  return -1;
}

class running_bridge {
 public:
  explicit running_bridge(const std::string& socket_path) : stop_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    bridge::bridge_settings settings;
    settings.port = free_port();
    settings.socket_path = socket_path;
    settings.token = std::string(64, 'a');
    port_ = settings.port;
    server_ = std::make_unique<bridge::bridge_server>(settings);
    std::string error;
    ok_ = server_->bind(error);
    EXPECT_TRUE(ok_) << error;
    if (ok_) thread_ = std::thread([this] { served_ = server_->serve(stop_fd_); });
  }
  ~running_bridge() {
    uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    close(stop_fd_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions"; }

 private:
  int stop_fd_;
  int port_ = 0;
  bool ok_ = false;
  bool served_ = false;
  std::unique_ptr<bridge::bridge_server> server_;
  std::thread thread_;
};

struct received_stream {
  std::string body;
  std::vector<std::pair<clock_type::time_point, std::string>> pieces;
  size_t abort_after = 0;  // bytes; 0: read everything
};

size_t on_piece(char* data, size_t size, size_t n, void* out) {
  auto* r = static_cast<received_stream*>(out);
  r->body.append(data, size * n);
  r->pieces.emplace_back(clock_type::now(), std::string(data, size * n));
  if (r->abort_after != 0 && r->body.size() >= r->abort_after) return 0;  // hang up
  return size * n;
}

CURLcode post_stream(const std::string& url, received_stream& r, long* status) {
  CURL* curl = curl_easy_init();
  const std::string body = R"({"model":"openai/gpt-4o","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + std::string(64, 'a')).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_piece);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return rc;
}

// One chunk as the daemon's OpenAI format writes it: `delta` and, when the
// choice is finished, its reason.
std::string chunk(const std::string& delta, const char* finish_reason = nullptr) {
  return R"({"id":"chatcmpl-up","object":"chat.completion.chunk","created":1,"model":"gpt-4o-2024-08-06",)"
         R"("choices":[{"index":0,"delta":)" +
         delta + R"(,"logprobs":null,"finish_reason":)" +
         (finish_reason != nullptr ? '"' + std::string(finish_reason) + '"' : std::string("null")) + "}]}";
}

const std::vector<std::string> k_frames = {
    chunk(R"({"role":"assistant","content":""})"),
    chunk(R"({"content":"one "})"),
    chunk(R"({"content":"two "})"),
    chunk(R"({"content":"three"})"),
    chunk("{}", "stop"),
};

TEST(BridgeStream, EachFrameReachesTheClientAsItComes) {
  stand_in_daemon daemon(k_frames, 300ms);
  ASSERT_TRUE(daemon.ok());
  running_bridge bridge(daemon.path());
  ASSERT_TRUE(bridge.ok());
  received_stream r;
  long status = 0;
  ASSERT_EQ(post_stream(bridge.url(), r, &status), CURLE_OK);
  EXPECT_EQ(status, 200);
  EXPECT_NE(daemon.request().find(R"("reply":"full","format":"openai")"), std::string::npos) << daemon.request();
  EXPECT_NE(daemon.request().find(R"("stream":true)"), std::string::npos) << daemon.request();

  // The role and the first text come well before the finish.
  ASSERT_GE(r.pieces.size(), 3u) << r.body;
  EXPECT_NE(r.pieces.front().second.find(R"("role":"assistant")"), std::string::npos) << r.pieces.front().second;
  auto first_text = std::find_if(r.pieces.begin(), r.pieces.end(),
                                 [](const auto& p) { return p.second.find("one ") != std::string::npos; });
  ASSERT_NE(first_text, r.pieces.end());
  EXPECT_GE(r.pieces.back().first - first_text->first, 500ms) << "the text was held back until the end";
  std::string expected;
  for (const std::string& frame : k_frames) expected += "data: " + frame + "\n\n";
  EXPECT_EQ(r.body, expected + "data: [DONE]\n\n");
}

// A client that stops reading holds the daemon back: the bridge keeps no
// more of the stream than its 256 KiB threshold (the sockets' buffers hold
// some more), and delivers every byte once the client reads again.
TEST(BridgeStream, AStalledClientStopsTheBridgeReadingFrames) {
  constexpr int k_deltas = 16384;  // 16 MB of text
  const std::string text(1000, 'x');
  std::vector<std::string> frames(k_deltas, chunk(R"({"content":")" + text + R"("})"));
  frames.push_back(chunk("{}", "stop"));
  stand_in_daemon daemon(frames, 0ms);
  ASSERT_TRUE(daemon.ok());
  running_bridge bridge(daemon.path());
  ASSERT_TRUE(bridge.ok());

  // A client with a small receive buffer that sends its request and waits.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int rcvbuf = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(bridge.port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  const std::string body = R"({"model":"openai/gpt-4o","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  // HTTP/1.0: the answer comes unchunked and ends with the connection.
  const std::string request = "POST /v1/chat/completions HTTP/1.0\r\nAuthorization: Bearer " + std::string(64, 'a') +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

  // Until the bridge has taken nothing more for half a second.
  size_t taken = 0;
  const auto deadline = clock_type::now() + 10s;
  do {
    taken = daemon.bytes_taken;
    std::this_thread::sleep_for(500ms);
  } while (daemon.bytes_taken != taken && clock_type::now() < deadline);
  EXPECT_GT(taken, 128u * 1024);  // the stream ran
  EXPECT_LT(taken, 1024u * 1024) << "the bridge read on what its client did not take";

  // Now it reads: every delta arrives, and the bridge's buffer stays at
  // its threshold even though the client, reading as it comes, rarely
  // empties it (this process's peak memory grows by far less than the
  // answer).
  const long rss_before = memory_kib("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const std::string delta = R"("content":")" + text + '"';
  std::string window;  // what is not counted yet: at most a delta's length
  size_t deltas = 0;
  char buf[65536];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
    window.append(buf, static_cast<size_t>(n));
    size_t at = 0;
    for (size_t hit; (hit = window.find(delta, at)) != std::string::npos; at = hit + delta.size()) ++deltas;
    window.erase(0, std::max(at, window.size() > delta.size() ? window.size() - delta.size() : 0));
  }
  close(fd);
  const long peak_growth_kib = memory_kib("VmHWM:") - rss_before;
  EXPECT_EQ(deltas, static_cast<size_t>(k_deltas));
  EXPECT_TRUE(window.ends_with("data: [DONE]\n\n")) << window;
#if !defined(__SANITIZE_ADDRESS__)  // its allocator keeps freed memory a while
  EXPECT_LT(peak_growth_kib, 4 * 1024) << "the bridge kept what its client had taken";
#else
  (void)peak_growth_kib;
#endif
}

TEST(BridgeStream, AClientLeavingMidStreamClosesTheFrameExchangeAtOnce) {
  std::vector<std::string> long_answer(k_frames.begin(), k_frames.end() - 1);
  for (int i = 0; i < 20; ++i) long_answer.push_back(chunk(R"({"content":"more"})"));
  stand_in_daemon daemon(long_answer, 250ms);
  ASSERT_TRUE(daemon.ok());
  running_bridge bridge(daemon.path());
  ASSERT_TRUE(bridge.ok());
  received_stream r;
  r.abort_after = 1;  // leave once the first bytes are in
  long status = 0;
  EXPECT_EQ(post_stream(bridge.url(), r, &status), CURLE_WRITE_ERROR);
  const auto left = clock_type::now();
  while (!daemon.finished && clock_type::now() - left < 3s) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(daemon.closed_by_bridge) << "the bridge kept the exchange open after the client left";
  EXPECT_LT(clock_type::now() - left, 2s);
}

}  // namespace
