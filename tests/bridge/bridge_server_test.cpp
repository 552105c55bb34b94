// divavo-bridge's HTTP server under the loads and abuses a local port meets:
// slow and numerous clients, oversized chunked bodies, pipelined requests,
// clients that hang up mid-chat, a second bridge on the same port and two
// first starts at once. Each talks to the built bridge over real sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "bridge_fixture.h"

namespace {

using namespace bridge_test;
using namespace std::chrono_literals;
using tools_test::tool_run;

// A plain TCP client to the bridge, for what no HTTP library sends.
class raw_client {
 public:
  raw_client() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(k_bridge_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~raw_client() { hang_up(); }
  raw_client(const raw_client&) = delete;
  raw_client& operator=(const raw_client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until `done(received)` holds, the bridge closes, or the time is
  // up; true when the bridge closed (an orderly end or a reset).
  bool read_until(const std::function<bool(const std::string&)>& done, e2e::ms timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done(received)) {
      const auto left = std::chrono::duration_cast<e2e::ms>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[65536];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      received.append(buf, static_cast<size_t>(n));
    }
    return false;
  }

  // True when the bridge has closed the connection (without waiting).
  bool closed_by_bridge() {
    char buf[4096];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        received.append(buf, static_cast<size_t>(n));
        continue;
      }
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }

  void hang_up() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  std::string received;

 private:
  int fd_ = -1;
  bool connected_ = false;
};

struct parsed_response {
  int status = 0;
  std::string head;
  std::string body;
};

// The complete HTTP/1.1 responses (with Content-Length) at the start of `bytes`.
std::vector<parsed_response> responses_in(const std::string& bytes) {
  std::vector<parsed_response> out;
  size_t at = 0;
  for (;;) {
    const size_t end = bytes.find("\r\n\r\n", at);
    if (end == std::string::npos || bytes.compare(at, 9, "HTTP/1.1 ") != 0) break;
    parsed_response r;
    r.head = bytes.substr(at, end - at);
    r.status = std::atoi(r.head.c_str() + 9);
    std::string lower = r.head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const size_t length_at = lower.find("\r\ncontent-length:");
    if (length_at == std::string::npos) break;
    const size_t length = std::strtoul(lower.c_str() + length_at + 17, nullptr, 10);
    if (bytes.size() < end + 4 + length) break;
    r.body = bytes.substr(end + 4, length);
    out.push_back(std::move(r));
    at = end + 4 + length;
  }
  return out;
}

std::string request_text(const std::string& method, const std::string& path, const std::string& token,
                         const std::string& body = {}) {
  std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8377\r\nAuthorization: Bearer " + token +
                     "\r\n";
  if (!body.empty() || method == "POST") {
    text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return text + "\r\n" + body;
}

// A line of /proc/PID/status in KiB (VmRSS, VmHWM), -1 when unreadable.
long status_kib(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

class BridgeServerTest : public BridgeTest {
 protected:
  void SetUp() override {
    // Room for a thousand held connections on this side.
    rlimit wide{8192, 8192};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &wide), 0);
    BridgeTest::SetUp();
  }
};

// Connections that send their request a byte at a time hold nothing the
// others need, and are closed once their deadline passes however steadily
// they trickle.
TEST_F(BridgeServerTest, SlowClientsStarveNobodyAndAreClosedAtTheirDeadline) {
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  constexpr int k_slow = 200;
  std::vector<std::unique_ptr<raw_client>> slow;
  for (int i = 0; i < k_slow; ++i) {
    slow.push_back(std::make_unique<raw_client>());
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->send_all("POST /v1/chat/completions HTTP/1.1\r\nX-Slow: "));
  }
  const auto started = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    // A header byte per connection per second, for at most 16 s.
    while (!stop && std::chrono::steady_clock::now() - started < 16s) {
      for (auto& c : slow) {
        if (c->fd() >= 0 && !c->send_all("a")) c->hang_up();
      }
      std::this_thread::sleep_for(1s);
    }
  });

  // Others are served while the slow ones trickle.
  http_reply served = http("POST", "/v1/chat/completions",
                           R"({"model":"ollama/llama3","messages":[{"role":"user","content":"not starved"}]})",
                           {auth(), "Content-Type: application/json"});
  const auto served_after = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(served.status, 200) << served.body;
  EXPECT_NE(served.body.find("echo not starved"), std::string::npos) << served.body;
  EXPECT_LT(served_after, 8s) << "a request waited for the slow clients";

  // Past the deadline (10 s from their connect) the bridge has closed them.
  std::this_thread::sleep_until(started + 13s);
  int closed = 0;
  for (auto& c : slow) closed += c->fd() < 0 || c->closed_by_bridge() ? 1 : 0;
  stop = true;
  trickle.join();
  EXPECT_EQ(closed, k_slow) << "slow connections outlived the request deadline";
}

// Beyond the served connections a client gets 503 with Retry-After at once,
// rather than waiting silently for a free slot.
TEST_F(BridgeServerTest, ConnectionsPastTheCapAreAnswered503AtOnce) {
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  constexpr int k_cap = 1024;
  std::vector<std::unique_ptr<raw_client>> held;
  for (int i = 0; i < k_cap; ++i) {
    held.push_back(std::make_unique<raw_client>());
    ASSERT_TRUE(held.back()->connected()) << i;
    ASSERT_TRUE(held.back()->send_all("GET /v1/models HTTP/1.1\r\n"));
  }
  // Every held connection is the bridge's before the next one comes.
  ASSERT_TRUE(e2e::wait_until(
      [&] {
        e2e::DescriptorCensus census = e2e::take_census(bridge_->pid());
        int tcp = 0;
        for (const auto& [port, n] : census.tcp_by_remote_port) tcp += n;
        return tcp >= k_cap;
      },
      5s));

  raw_client extra;
  ASSERT_TRUE(extra.connected());
  ASSERT_TRUE(extra.send_all(request_text("GET", "/v1/models", token_)));
  extra.read_until([](const std::string& got) { return !responses_in(got).empty(); }, 5s);
  std::vector<parsed_response> answers = responses_in(extra.received);
  ASSERT_EQ(answers.size(), 1u) << extra.received;
  EXPECT_EQ(answers[0].status, 503) << answers[0].head;
  EXPECT_NE(answers[0].head.find("Retry-After: 1"), std::string::npos) << answers[0].head;
  EXPECT_NE(answers[0].body.find("as many connections as it can (1024)"), std::string::npos) << answers[0].body;

  // Slots freed are served again.
  held.clear();
  EXPECT_TRUE(e2e::wait_until([&] { return http("GET", "/v1/models", "", {auth()}).status == 200; }, 10s));
}

// The size limit counts the decoded body, so chunked encoding does not get
// around it, and what is past the limit is dropped rather than held.
TEST_F(BridgeServerTest, ChunkedBodiesMeetTheSizeLimit) {
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  const long rss_before = status_kib(bridge_->pid(), "VmRSS");
  raw_client c;
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send_all("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:8377\r\nAuthorization: Bearer " +
                         token_ + "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk = "100000\r\n" + std::string(0x100000, ' ') + "\r\n";  // 1 MiB
  for (int i = 0; i < 96; ++i) ASSERT_TRUE(c.send_all(chunk)) << "after " << i << " MiB";
  ASSERT_TRUE(c.send_all("0\r\n\r\n"));
  c.read_until([](const std::string& got) { return !responses_in(got).empty(); }, 10s);
  std::vector<parsed_response> answers = responses_in(c.received);
  ASSERT_EQ(answers.size(), 1u) << c.received.substr(0, 300);
  EXPECT_EQ(answers[0].status, 413);
  EXPECT_NE(answers[0].body.find("the request body is larger than 10485760 bytes"), std::string::npos)
      << answers[0].body;
  // The 96 MiB body held whole would add at least that much; what may be
  // held (10 MiB and its growth, more under a sanitizer) stays well below.
  EXPECT_LT(status_kib(bridge_->pid(), "VmHWM") - rss_before, 64 * 1024) << "the bridge held the oversized body";
}

// The token is checked on the headers: a request without it is answered 401
// before its body, with no 100 Continue, and the connection is closed
// rather than read on.
TEST_F(BridgeServerTest, AWrongTokenIsRefusedBeforeTheBody) {
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:8377\r\n"
                           "Content-Type: application/json\r\nContent-Length: 10485760\r\nExpect: 100-continue\r\n";
  for (const std::string& authorization : {std::string(), "Authorization: Bearer " + std::string(64, '0') + "\r\n"}) {
    SCOPED_TRACE(authorization.empty() ? "no Authorization header" : "a wrong token");
    raw_client c;
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send_all(head + authorization + "\r\n"));
    const bool closed = c.read_until([](const std::string&) { return false; }, 5s);
    EXPECT_TRUE(closed) << "the bridge waited for the body: " << c.received;
    EXPECT_EQ(c.received.find("100 Continue"), std::string::npos) << c.received;
    std::vector<parsed_response> answers = responses_in(c.received);
    ASSERT_EQ(answers.size(), 1u) << c.received;
    EXPECT_EQ(answers[0].status, 401);
    EXPECT_NE(answers[0].body.find("missing or wrong bridge token"), std::string::npos) << answers[0].body;
  }
}

// Strangers sending large bodies at once cost the bridge nothing: none of
// their bytes is kept.
TEST_F(BridgeServerTest, UnauthenticatedBodiesAreNeverHeld) {
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  const long rss_before = status_kib(bridge_->pid(), "VmRSS");
  constexpr int k_senders = 8, k_rounds = 3;
  const std::string body(10 * 1024 * 1024, ' ');
  std::atomic<int> refused{0};
  for (int round = 0; round < k_rounds; ++round) {
    std::vector<std::thread> senders;
    for (int i = 0; i < k_senders; ++i) {
      senders.emplace_back([&] {
        raw_client c;
        if (!c.connected()) return;
        // The whole body goes out at once, as a client that does not wait
        // for an answer sends it; the bridge may close before it is all sent.
        (void)c.send_all(request_text("POST", "/v1/chat/completions", std::string(64, 'f'), body));
        c.read_until([](const std::string& got) { return !responses_in(got).empty(); }, 10s);
        std::vector<parsed_response> answers = responses_in(c.received);
        if (!answers.empty() && answers[0].status == 401) ++refused;
      });
    }
    for (std::thread& t : senders) t.join();
  }
  EXPECT_GT(refused.load(), 0) << "no sender saw its 401";
  // Eight bodies held at once would add 80 MiB and more.
  const long grown_kib = status_kib(bridge_->pid(), "VmHWM") - rss_before;
  EXPECT_LT(grown_kib, 16 * 1024) << "the bridge kept unauthenticated bodies";
  EXPECT_EQ(http("GET", "/v1/unknown", "", {auth()}).status, 404) << "the bridge stopped serving";
}

// Requests sent back to back in one write are all answered, in order.
TEST_F(BridgeServerTest, PipelinedRequestsAreAnsweredInOrder) {
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  raw_client c;
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send_all(
      request_text("GET", "/v1/first", token_) +
      request_text("POST", "/v1/chat/completions", token_,
                   R"({"model":"ollama/llama3","messages":[{"role":"user","content":"second"}]})") +
      request_text("GET", "/v1/third", token_)));
  const bool closed = c.read_until([](const std::string& got) { return responses_in(got).size() >= 3; }, 5s);
  std::vector<parsed_response> answers = responses_in(c.received);
  ASSERT_EQ(answers.size(), 3u) << (closed ? "closed after: " : "silent after: ") << c.received;
  EXPECT_EQ(answers[0].status, 404);
  EXPECT_NE(answers[0].body.find("unknown path /v1/first"), std::string::npos) << answers[0].body;
  EXPECT_EQ(answers[1].status, 200);
  EXPECT_NE(answers[1].body.find("echo second"), std::string::npos) << answers[1].body;
  EXPECT_EQ(answers[2].status, 404);
  EXPECT_NE(answers[2].body.find("unknown path /v1/third"), std::string::npos) << answers[2].body;
}

// A client that leaves mid-chat ends the chat: the bridge closes its frame
// exchange, the daemon abandons the transfer and the provider sees its
// HTTP/2 stream reset, long before the answer would have come.
TEST_F(BridgeServerTest, AClientThatHangsUpEndsItsChatAtTheProvider) {
  ASSERT_NO_FATAL_FAILURE(start_bridge({}, {"OPENAI_API_KEY=sk-test"}));
  e2e::ProviderReply slow;
  slow.default_answer = true;
  slow.delay_ms = 30000;
  ASSERT_TRUE(fakes_->script({"api.openai.com", 443, "/v1/chat/completions", "POST"}, slow));
  raw_client c;
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send_all(request_text("POST", "/v1/chat/completions", token_,
                                      R"({"model":"openai/gpt-4o","messages":[{"role":"user","content":"bye"}]})")));
  ASSERT_EQ(fakes_->wait_for_requests(1, 10s).size(), 1u);
  std::optional<e2e::FakeProviders::Http2Census> census;
  ASSERT_TRUE(e2e::wait_until(
      [&] {
        census = fakes_->http2_census();
        return census && census->open_streams == 1;
      },
      5s));
  c.hang_up();
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        census = fakes_->http2_census();
        return census && census->open_streams == 0;
      },
      5s))
      << "the provider's stream is still open";
  // The bridge serves on.
  http_reply after = http("GET", "/v1/unknown", "", {auth()});
  EXPECT_EQ(after.status, 404);
}

// A second bridge for the same port does not share it: it exits 1 and says
// why. The first one listens with a queue deep enough for bursts.
TEST_F(BridgeServerTest, TheListeningSocketIsExclusiveAndDeep) {
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  e2e::LaunchOptions o;
  o.binary = e2e::reachable_copy(DIVAVO_BRIDGE_BINARY);
  o.home = home_.path();
  e2e::ExitResult second = e2e::run_to_exit(o);
  EXPECT_EQ(second.status, 1) << second.stderr_text;
  EXPECT_NE(second.stderr_text.find("divavo-bridge: cannot listen on 127.0.0.1:8377: Address already in use (is "
                                    "another divavo-bridge already serving it?"),
            std::string::npos)
      << second.stderr_text;

  // ss shows a listening socket's queue length as its Send-Q.
  tool_run ss = tools_test::run_tool({"/usr/bin/ss", {"-ltnH", "sport = :8377"}, user_env(), {}});
  ASSERT_EQ(ss.status, 0) << describe(ss);
  std::istringstream row(ss.out);
  std::string state;
  long queued = -1, backlog = -1;
  row >> state >> queued >> backlog;
  EXPECT_EQ(state, "LISTEN") << ss.out;
  EXPECT_GE(backlog, 128) << ss.out;
  EXPECT_EQ(ss.out.find('\n'), ss.out.size() - 1) << "more than one socket listens on the port:\n" << ss.out;
}

// More chats at once than the daemon's listen queue holds: the bridge's
// connects that find the queue full wait their turn rather than answer 503.
TEST_F(BridgeServerTest, ABurstPastTheDaemonsListenQueueIsAnsweredWhole) {
  ASSERT_NO_FATAL_FAILURE(start_bridge({}, {"OPENAI_API_KEY=sk-test"}));
  e2e::ProviderReply answer;
  answer.default_answer = true;
  answer.delay_ms = 200;  // the daemon holds every chat for a while
  ASSERT_TRUE(fakes_->script({"api.openai.com", 443, "/v1/chat/completions", "POST"}, answer));
  constexpr int k_burst = 600;
  const std::string request = request_text("POST", "/v1/chat/completions", token_,
                                           R"({"model":"openai/gpt-4o","messages":[{"role":"user","content":"hi"}]})");
  std::vector<std::unique_ptr<raw_client>> clients;
  for (int i = 0; i < k_burst; ++i) {
    clients.push_back(std::make_unique<raw_client>());
    ASSERT_TRUE(clients.back()->connected()) << i;
  }
  // All the requests as one burst, once every connection is open.
  for (auto& c : clients) ASSERT_TRUE(c->send_all(request));
  std::map<int, int> statuses;
  std::string a_failure;
  for (auto& c : clients) {
    c->read_until([](const std::string& got) { return !responses_in(got).empty(); }, 30s);
    std::vector<parsed_response> answers = responses_in(c->received);
    const int status = answers.empty() ? 0 : answers[0].status;
    ++statuses[status];
    if (status != 200 && a_failure.empty()) a_failure = answers.empty() ? c->received : answers[0].body;
  }
  EXPECT_EQ(statuses[200], k_burst) << "first failure: " << a_failure;
}

}  // namespace
