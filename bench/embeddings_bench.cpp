// embeddings_bench: a batch of embeddings through the daemon next to the same
// batch sent straight to the provider.
//
// The provider is a loopback HTTP/1.1 server inside this program
// (127.0.0.1:8000, the "vllm" row) that reads a whole POST /v1/embeddings and
// answers with one fixed embeddings object: N vectors of D numbers written
// as JSON text (as OpenAI writes them, about 12 bytes a number), with usage.
// The batch is N inputs of B bytes (default 2,048 of 8 KiB). Over several
// rounds, daemon and direct in turn, it prints medians with their spread
// (min-max) of the time from the first byte sent to the last byte of the
// answer, and of the daemon's peak resident memory during the batch above
// its resident memory before it (VmHWM, reset before each batch), beside
// the sizes of the request and the answer: a daemon that holds each of them
// once, and copies neither, shows a peak near their sum. Each daemon batch
// waits 1.5 s after the one before, for the daemon to give its heap back.
// Then the same batch through divavo-bridge (POST /v1/embeddings on
// 127.0.0.1:8377, in front of the same daemon): its time, and the bridge's
// and the daemon's peak resident memory above what each held before it.
//
// Build and run by hand (not a test), as root: the program makes a private
// network namespace, and the daemon refuses root so it runs as uid 65534:
//   cmake --build build --target embeddings_bench -j2
//   sudo taskset -c 2,3 build/bench/embeddings_bench [--daemon PATH]
//        [--bridge PATH] [--rounds N] [--inputs N] [--input-bytes B]
//        [--dimensions D]
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_under_test.h"
#include "frame_codec.h"
#include "harness.h"
#include "loopback.h"
#include "probes.h"

#ifndef DIVAVO_BRIDGE_BINARY
#define DIVAVO_BRIDGE_BINARY ""  // no bridge in this build: name one with --bridge
#endif

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

struct Options {
  size_t rounds = 5;
  size_t inputs = 2048;
  size_t input_bytes = 8 * 1024;
  size_t dimensions = 1536;
  std::string binary;  // empty: this build's daemon
  std::string bridge = DIVAVO_BRIDGE_BINARY;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const size_t value = std::strtoul(argv[i + 1], nullptr, 10);
    if (flag == "--daemon")
      o.binary = argv[i + 1];
    else if (flag == "--bridge")
      o.bridge = argv[i + 1];
    else if (flag == "--rounds")
      o.rounds = value;
    else if (flag == "--inputs")
      o.inputs = value;
    else if (flag == "--input-bytes")
      o.input_bytes = value;
    else if (flag == "--dimensions")
      o.dimensions = value;
    else
      return false;
  }
  return argc % 2 == 1 && o.rounds > 0 && o.inputs > 0 && o.input_bytes > 0 && o.dimensions > 0;
}

std::string embeddings_answer(size_t inputs, size_t dimensions) {
  std::string body = R"({"object":"list","data":[)";
  char number[32];
  unsigned seed = 12345;
  for (size_t i = 0; i < inputs; ++i) {
    body += (i ? "," : "");
    body += R"({"object":"embedding","index":)" + std::to_string(i) + R"(,"embedding":[)";
    for (size_t k = 0; k < dimensions; ++k) {
      seed = seed * 1103515245u + 12345u;
      const double v = (static_cast<int>(seed >> 8 & 0xffff) - 32768) / 1048576.0;
      std::snprintf(number, sizeof number, "%s%.9f", k ? "," : "", v);
      body += number;
    }
    body += "]}";
  }
  const size_t tokens = inputs * 2048;
  body += R"(],"model":"bench","usage":{"prompt_tokens":)" + std::to_string(tokens) +
          R"(,"total_tokens":)" + std::to_string(tokens) + "}}";
  return body;
}

// Reads one HTTP/1.1 message's head and its Content-Length body from `fd`
// into `buf` (bytes past it stay there); false when the peer is gone.
bool read_message(int fd, std::string& buf, std::string* body) {
  size_t head_end;
  char chunk[1 << 16];
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  std::string head = buf.substr(0, head_end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t at = head.find("content-length:");
  const size_t len = at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 15, nullptr, 10);
  const size_t total = head_end + 4 + len;
  if (buf.capacity() < total) buf.reserve(total);
  while (buf.size() < total) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  if (body) *body = buf.substr(head_end + 4, len);
  buf.erase(0, total);
  return true;
}

// The provider: a thread a connection, each answering every request with
// the fixed answer.
class EmbeddingsProvider {
 public:
  explicit EmbeddingsProvider(std::string answer)
      : response_("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(answer.size()) + "\r\n\r\n" + answer) {}
  ~EmbeddingsProvider() {
    stop_ = true;
    if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (int fd : conns_) shutdown(fd, SHUT_RDWR);
    for (std::thread& t : workers_) t.join();
    if (listen_fd_ >= 0) close(listen_fd_);
  }
  bool start() {
    listen_fd_ = bench::listen_on_provider_port("embeddings provider");
    if (listen_fd_ < 0) return false;
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      conns_.push_back(fd);
      workers_.emplace_back([this, fd] {
        std::string buf;
        while (read_message(fd, buf, nullptr) && bench::write_all(fd, response_)) {
        }
        close(fd);
      });
    }
  }
  std::string response_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

void print_figure(const char* label, const std::vector<double>& values, const char* unit) {
  if (values.empty()) {
    std::printf("  %-44s %10s\n", label, "-");
    return;
  }
  auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  std::printf("  %-44s %10.1f %-4s (%.1f - %.1f)\n", label, median_of(values), unit, *lo, *hi);
}

double ms_since(clock_type::time_point start) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// The batch straight to the provider; the time in ms, or -1.
double direct_batch(const std::string& body, size_t answer_len) {
  const auto start = clock_type::now();
  int fd = bench::connect_to_provider();
  if (fd < 0) return -1;
  const std::string request = "POST /v1/embeddings HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nContent-Type: "
                              "application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n";
  std::string buf, answer;
  const bool ok = bench::write_all(fd, request) && bench::write_all(fd, body) && read_message(fd, buf, &answer);
  close(fd);
  return ok && answer.size() == answer_len ? ms_since(start) : -1;
}

// Reads exactly `len` bytes into `out`; false when the peer is gone.
bool read_exactly(int fd, char* out, size_t len) {
  for (size_t got = 0; got < len;) {
    ssize_t n = read(fd, out + got, std::min<size_t>(len - got, 1 << 16));
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// The batch through the daemon (`frame`: the request frame, prefix and
// all), its reply read as the direct path reads its answer; the time in ms,
// or -1.
double daemon_batch(const std::string& socket_path, const std::string& frame, size_t answer_len) {
  const auto start = clock_type::now();
  e2e::Client client(socket_path);
  if (!client.connected() || !client.send_raw(frame)) return -1;
  unsigned char prefix[4];
  if (!read_exactly(client.fd(), reinterpret_cast<char*>(prefix), 4)) return -1;
  std::string reply(frame_get_length(prefix), '\0');
  const bool whole = read_exactly(client.fd(), reply.data(), reply.size());
  if (!whole || reply.size() != answer_len) {
    std::fprintf(stderr, "embeddings_bench: the daemon's reply: %zu bytes: %.200s\n", reply.size(), reply.c_str());
    return -1;
  }
  return ms_since(start);
}

// The batch through the bridge (`body`: the HTTP request's), read as the
// direct path reads its answer; the time in ms, or -1.
double bridge_batch(const std::string& token, const std::string& body, size_t answer_len) {
  const auto start = clock_type::now();
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(8377);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  const std::string request = "POST /v1/embeddings HTTP/1.1\r\nHost: 127.0.0.1:8377\r\nAuthorization: Bearer " + token +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n";
  std::string buf, answer;
  const bool ok = bench::write_all(fd, request) && bench::write_all(fd, body) && read_message(fd, buf, &answer);
  close(fd);
  if (!ok || answer.size() != answer_len) {
    std::fprintf(stderr, "embeddings_bench: the bridge's answer: %zu bytes: %.200s\n", answer.size(), answer.c_str());
    return -1;
  }
  return ms_since(start);
}

// Resets the process's VmHWM to its VmRSS.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: embeddings_bench [--daemon PATH] [--rounds N] [--inputs N] [--input-bytes B] "
                 "[--dimensions D]\n");
    return 2;
  }
  if (!e2e::enter_test_network()) {
    std::fputs("embeddings_bench: run as root (it needs a private network namespace)\n", stderr);
    return 1;
  }
  bench::prepare_for_detached_daemons();
  const std::string binary = o.binary.empty() ? e2e::daemon_binary() : o.binary;

  const std::string answer = embeddings_answer(o.inputs, o.dimensions);
  const std::string text(o.input_bytes, 'a');
  std::string input = "[";
  for (size_t i = 0; i < o.inputs; ++i) input += (i ? ",\"" : "\"") + text + "\"";
  input += "]";
  const std::string direct_body = R"({"model":"bench","input":)" + input + "}";
  const std::string frame_json = R"({"kind":"embeddings","provider":"vllm","model":"bench","input":)" + input + "}";
  const std::string frame = e2e::frame(frame_json);

  EmbeddingsProvider provider(answer);
  if (!provider.start()) return 1;
  bench::DaemonUnderTest daemon(binary, bench::Mode::detached);
  if (!daemon.ok()) {
    std::fprintf(stderr, "embeddings_bench: the daemon did not start: %s\n", daemon.diagnostics().c_str());
    return 1;
  }
  // libcurl and the connection set up before anything is measured.
  if (daemon_batch(daemon.socket_path(), frame, answer.size()) < 0) return 1;

  // The bridge in front of the same daemon: its HOME is the daemon's.
  const std::string socket_path = daemon.socket_path();
  const std::string home = socket_path.substr(0, socket_path.rfind('/'));
  e2e::LaunchOptions b;
  b.binary = e2e::reachable_copy(o.bridge);
  b.home = home;
  e2e::Daemon bridge(std::move(b));
  std::string token;
  if (!bridge.wait_for_stderr("divavo-bridge: serving", 10s) ||
      !std::getline(std::ifstream(home + "/.config/divavo/bridge-token"), token)) {
    std::fprintf(stderr, "embeddings_bench: the bridge did not start:\n%s\n", bridge.stderr_text().c_str());
    return 1;
  }
  const std::string bridge_body = R"({"model":"vllm/bench","input":)" + input + "}";
  if (bridge_batch(token, bridge_body, answer.size()) < 0) return 1;

  std::vector<double> direct_ms, daemon_ms, peak_mib, idle_mib;
  std::vector<double> bridge_ms, bridge_peak_mib, bridge_idle_mib, behind_bridge_peak_mib;
  for (size_t round = 0; round < o.rounds; ++round) {
    const double d = direct_batch(direct_body, answer.size());
    if (d >= 0) direct_ms.push_back(d);
    // The daemon gives its heap back a second after its last large client.
    std::this_thread::sleep_for(1500ms);
    const long before_kib = bench::rss_kib(daemon.pid());
    reset_peak(daemon.pid());
    const double t = daemon_batch(daemon.socket_path(), frame, answer.size());
    const long peak_kib = bench::peak_rss_kib(daemon.pid());
    if (t >= 0) daemon_ms.push_back(t);
    if (before_kib >= 0 && peak_kib >= 0) {
      idle_mib.push_back(before_kib / 1024.0);
      peak_mib.push_back((peak_kib - before_kib) / 1024.0);
    }
    std::this_thread::sleep_for(1500ms);
    const long bridge_before_kib = bench::rss_kib(bridge.pid());
    const long daemon_before_kib = bench::rss_kib(daemon.pid());
    reset_peak(bridge.pid());
    reset_peak(daemon.pid());
    const double via_bridge = bridge_batch(token, bridge_body, answer.size());
    const long bridge_peak_kib = bench::peak_rss_kib(bridge.pid());
    const long daemon_peak_kib = bench::peak_rss_kib(daemon.pid());
    if (via_bridge >= 0) bridge_ms.push_back(via_bridge);
    if (bridge_before_kib >= 0 && bridge_peak_kib >= 0 && daemon_before_kib >= 0 && daemon_peak_kib >= 0) {
      bridge_idle_mib.push_back(bridge_before_kib / 1024.0);
      bridge_peak_mib.push_back((bridge_peak_kib - bridge_before_kib) / 1024.0);
      behind_bridge_peak_mib.push_back((daemon_peak_kib - daemon_before_kib) / 1024.0);
    }
  }

  std::printf("embeddings batch: %zu inputs of %zu bytes, %zu numbers a vector, %zu rounds\n", o.inputs,
              o.input_bytes, o.dimensions, o.rounds);
  std::printf("  request frame %.1f MiB, answer %.1f MiB (together %.1f MiB)\n", frame_json.size() / 1048576.0,
              answer.size() / 1048576.0, (frame_json.size() + answer.size()) / 1048576.0);
  print_figure("time, straight to the provider", direct_ms, "ms");
  print_figure("time, through the daemon", daemon_ms, "ms");
  print_figure("daemon resident memory before the batch", idle_mib, "MiB");
  print_figure("daemon peak resident memory above that", peak_mib, "MiB");
  std::printf("  through the bridge (HTTP body %.1f MiB)\n", bridge_body.size() / 1048576.0);
  print_figure("time, through the bridge and the daemon", bridge_ms, "ms");
  print_figure("bridge resident memory before the batch", bridge_idle_mib, "MiB");
  print_figure("bridge peak resident memory above that", bridge_peak_mib, "MiB");
  print_figure("daemon peak above its own, behind the bridge", behind_bridge_peak_mib, "MiB");
  return direct_ms.size() == o.rounds && daemon_ms.size() == o.rounds && bridge_ms.size() == o.rounds ? 0 : 1;
}
