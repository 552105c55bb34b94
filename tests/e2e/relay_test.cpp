// End-to-end tests of the companion relay: requests for "riradud" and
// "apple" travel byte for byte to fake companion daemons listening on
// $HOME/.vaska-mlx.sock and $HOME/.vaska-apple.sock, and the companions'
// reply frames come back to the client unchanged.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "harness.h"
#include "journal_lines.h"
#include "ledger_file.h"

namespace {

using namespace std::chrono_literals;
using e2e::CompanionReply;
using e2e::replying;
using e2e::FakeCompanion;
using e2e::Reply;

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.ok());
    mlx_ = std::make_unique<FakeCompanion>(home_.mlx_socket_path());
    apple_ = std::make_unique<FakeCompanion>(home_.apple_socket_path());
    ASSERT_TRUE(mlx_->ok() && apple_->ok());
  }

  // A clean stop at the end of every test: exit 0, no sanitizer report.
  void TearDown() override {
    if (!daemon_) return;
    EXPECT_EQ(daemon_->stop(), 0);
    EXPECT_FALSE(daemon_->has_sanitizer_report()) << daemon_->stderr_text();
  }

  // --log as well, so that a journal line written where none belongs shows.
  void start_daemon() {
    daemon_ = std::make_unique<e2e::Daemon>(home_, std::vector<std::string>{"--debug", "--log"});
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
    baseline_fds_ = e2e::count_open_fds(daemon_->pid());
    ASSERT_GT(baseline_fds_, 0);
  }

  Reply send(const std::string& json, e2e::ms timeout = 10s) {
    e2e::Client c(home_);
    EXPECT_TRUE(c.connected()) << c.connect_errno();
    EXPECT_TRUE(c.send_frame(json));
    return c.read_reply(timeout);
  }

  // With the mlx companion answering `reply`, a client whose relayed chat the
  // companion has received; it goes into `client`.
  void start_relayed_chat(const CompanionReply& reply, std::optional<e2e::Client>& client) {
    mlx_->set_reply(reply);
    const size_t seen = mlx_->requests().size();
    client.emplace(home_);
    ASSERT_TRUE(client->send_frame(R"({"provider":"riradud","messages":[]})"));
    ASSERT_EQ(mlx_->wait_for_requests(seen + 1, 5s).size(), seen + 1);
  }

  std::string ledger() { return e2e::ledger::read_file(home_.usage_file()).value_or(""); }

  size_t journal_line_count() { return e2e::journal::lines(daemon_->stderr_text()).size(); }

  // Every relay socket and client connection is closed again.
  void expect_descriptors_back_to_baseline() {
    int now = -1;
    EXPECT_TRUE(e2e::wait_until([&] { return (now = e2e::count_open_fds(daemon_->pid())) == baseline_fds_; }, 5s))
        << "open descriptors: " << now << ", before: " << baseline_fds_;
  }

  e2e::TempHome home_;
  std::unique_ptr<FakeCompanion> mlx_;
  std::unique_ptr<FakeCompanion> apple_;
  std::unique_ptr<e2e::Daemon> daemon_;
  int baseline_fds_ = -1;
};

TEST_F(RelayTest, FramesPassByteForByteInBothDirections) {
  start_daemon();
  struct Case {
    const char* provider;
    FakeCompanion* companion;
    FakeCompanion* other;
    std::string request;
    std::string reply;
    const char* connect_line;  // relay_start names the companion daemon
    const char* got_line;      // completion names the provider
  };
  const Case cases[] = {
      {"riradud", mlx_.get(), apple_.get(),
       " {\"provider\" : \"riradud\",\"token\":\"sk-secret-1\", \"model\":\"m\",\n"
       "  \"messages\":[{\"role\":\"user\",\"content\":\"a\\/b \xC3\xA9 \\u00e9\"}],\"extra\":[1, 2.50, null]}  ",
       "{\"content\" : \"x\\/y \xC3\xA9\", \"tokens_in\": 3,\"tokens_out\":4 , \"other\": {\"k\": [1, 2.0]}}\n",
       "[riradud] Connected fd=", "[local:riradud] Got "},
      {"apple", apple_.get(), mlx_.get(),
       "{\"token\":\"sk-secret-2\",\"provider\":\"apple\",\"messages\":[],\"temperature\":0.70}",
       "  {\"content\":\"\",\"tokens_in\":0}", "[pomad] Connected fd=", "[local:apple] Got "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    const size_t other_before = c.other->requests().size();
    c.companion->set_reply(replying(c.reply));
    Reply r = send(c.request);
    ASSERT_TRUE(r.ok()) << e2e::kind_name(r.kind);
    EXPECT_EQ(r.raw, e2e::frame(c.reply)) << "the reply frame must be the companion's, byte for byte";
    EXPECT_TRUE(r.closed_after);
    auto received = c.companion->wait_for_requests(1, 1s);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], e2e::frame(c.request)) << "the request frame must arrive as sent, token included";
    EXPECT_EQ(c.other->requests().size(), other_before);
    EXPECT_TRUE(daemon_->wait_for_stderr(c.connect_line)) << daemon_->stderr_text();
    EXPECT_TRUE(daemon_->wait_for_stderr(c.got_line)) << daemon_->stderr_text();
  }
  expect_descriptors_back_to_baseline();
}

TEST_F(RelayTest, UnreachableCompanionGetsTheNotRunningReply) {
  // Neither companion listens; the socket files are absent or dead.
  mlx_->stop();
  apple_->stop();
  start_daemon();
  const std::string riradud_error = R"({ "error": "riradud not running. Start with: riradud <model.vaska>" })";
  const std::string pomad_error = R"({ "error": "pomad not running. Start with: pomad" })";
  struct Case {
    const char* what;
    std::string request;
    std::string socket;
    bool dead_socket_file;
    std::string expected;
  };
  const Case cases[] = {
      {"riradud, no socket file", R"({"provider":"riradud","messages":[]})", home_.mlx_socket_path(), false,
       riradud_error},
      {"riradud, nobody listening", R"({"provider":"riradud","messages":[]})", home_.mlx_socket_path(), true,
       riradud_error},
      {"apple, no socket file", R"({"provider":"apple","list_models":true})", home_.apple_socket_path(), false,
       pomad_error},
      {"apple, nobody listening", R"({"provider":"apple","command":"c"})", home_.apple_socket_path(), true,
       pomad_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(c.socket.c_str());
    if (c.dead_socket_file) {
      ASSERT_TRUE(e2e::make_dead_socket_file(c.socket, e2e::daemon_uid()));
    }
    Reply r = send(c.request);
    ASSERT_TRUE(r.ok()) << e2e::kind_name(r.kind);
    EXPECT_EQ(r.payload, c.expected);
    EXPECT_TRUE(r.closed_after) << "the connection closes once the error is written";
  }
  EXPECT_EQ(e2e::ledger::provider_count(ledger()), 0u) << "an unreachable companion records no usage";
  EXPECT_EQ(journal_line_count(), 0u) << daemon_->stderr_text();
  expect_descriptors_back_to_baseline();
}

// A companion that listens but never accepts: once its queue is full a
// blocking connect would hold the whole event loop. The daemon answers at once
// and keeps serving everyone else.
// A relay socket that cannot be made says the daemon is out of descriptors,
// not that the companion is away.
TEST_F(RelayTest, NoDescriptorFreeIsNamedAsSuch) {
  constexpr int k_limit = 48;
  e2e::LaunchOptions o;
  o.args = {"--debug"};
  o.home = home_.path();
  o.open_files_limit = k_limit;
  daemon_ = std::make_unique<e2e::Daemon>(o);
  ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
  const std::string chat = R"({"provider":"riradud","messages":[]})";
  {
    // The last descriptor goes to the client's own connection.
    std::vector<e2e::Client> holders = e2e::hold_descriptors(home_, daemon_->pid(), k_limit, 1);
    ASSERT_FALSE(holders.empty());
    Reply r = send(chat);
    ASSERT_TRUE(r.ok()) << e2e::kind_name(r.kind);
    EXPECT_EQ(r.payload, R"({ "error": "divavo has no file descriptor free" })");
    EXPECT_EQ(mlx_->connections(), 0u);
  }
  ASSERT_TRUE(e2e::wait_until([&] { return e2e::count_open_fds(daemon_->pid()) < k_limit / 2; }, 5s));
  mlx_->set_reply(replying(R"({"content":"ok"})"));
  EXPECT_EQ(send(chat).payload, R"({"content":"ok"})");
}

TEST_F(RelayTest, CompanionWithAFullAcceptQueueNeverHoldsUpTheLoop) {
  mlx_->stop();
  const std::string path = home_.mlx_socket_path();
  unlink(path.c_str());
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(chmod(path.c_str(), 0777), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  std::vector<int> queued;
  for (int i = 0; i < 64; ++i) {  // fill the queue until a connect would block
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      break;
    }
    queued.push_back(fd);
  }
  ASSERT_FALSE(queued.empty());
  start_daemon();

  e2e::Client stuck(home_);
  ASSERT_TRUE(stuck.send_frame(R"({"provider":"riradud","messages":[]})"));
  Reply list = send(R"({"provider":"vaska","list_models":true})", 3s);
  EXPECT_TRUE(list.ok()) << "the loop must go on serving: " << e2e::kind_name(list.kind);
  Reply r = stuck.read_reply(3s);
  ASSERT_TRUE(r.ok()) << e2e::kind_name(r.kind);
  EXPECT_EQ(r.payload, R"({ "error": "riradud not running. Start with: riradud <model.vaska>" })");
  EXPECT_TRUE(daemon_->wait_for_stderr("[riradud] connect failed: Resource temporarily unavailable"))
      << daemon_->stderr_text();
  EXPECT_EQ(journal_line_count(), 0u);
  expect_descriptors_back_to_baseline();
  for (int fd : queued) close(fd);
  close(listener);
}

TEST_F(RelayTest, RepliesThatAreNotJsonPassWithoutUsageOrJournal) {
  start_daemon();
  const std::string not_json[] = {"not json {", "null", "{\"content\":\"cut short", "\xff\xfe binary \x01"};
  for (const auto& reply : not_json) {
    SCOPED_TRACE(reply);
    mlx_->set_reply(replying(reply));
    Reply r = send(R"({"provider":"riradud","messages":[{"role":"user","content":"q"}]})");
    ASSERT_TRUE(r.ok()) << e2e::kind_name(r.kind);
    EXPECT_EQ(r.raw, e2e::frame(reply));
  }
  EXPECT_EQ(e2e::ledger::provider_count(ledger()), 0u);
  EXPECT_EQ(journal_line_count(), 0u) << daemon_->stderr_text();

  // The contrast: a JSON reply without token counts still counts one request.
  mlx_->set_reply(replying(R"({"content":"fine"})"));
  ASSERT_EQ(send(R"({"provider":"riradud","messages":[{"role":"user","content":"q"}]})").payload,
            R"({"content":"fine"})");
  auto rec = e2e::ledger::find(ledger(), "riradud");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->requests, 1u);
  EXPECT_EQ(rec->tokens_in, 0u);
  EXPECT_EQ(rec->tokens_out, 0u);
  EXPECT_EQ(rec->latency_total_ms, rec->latency_last_ms);
  // Lines keep their order: an earlier one would stand before this one.
  auto lines = e2e::journal::wait_for_lines(*daemon_, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(e2e::journal::string_member(e2e::journal::parse(lines[0]).get(), "response"), "fine");
}

TEST_F(RelayTest, TokenCountGivenAsStringIsCountedAndJournaledAsString) {
  start_daemon();
  apple_->set_reply(replying(R"({"content":"c","tokens_in":"12","tokens_out":5})"));
  Reply r = send(R"({"provider":"apple","messages":[{"role":"user","content":"q"}]})");
  ASSERT_TRUE(r.ok());
  auto rec = e2e::ledger::find(ledger(), "apple");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->tokens_in, 12u);
  EXPECT_EQ(rec->tokens_out, 5u);
  auto lines = e2e::journal::wait_for_lines(*daemon_, 1);
  ASSERT_EQ(lines.size(), 1u);
  auto line = e2e::journal::parse(lines[0]);
  ASSERT_TRUE(line);
  json_object* usage = e2e::journal::member(line.get(), "usage");
  EXPECT_EQ(e2e::journal::string_member(usage, "token_in"), "12");
  EXPECT_EQ(e2e::journal::int_member(usage, "token_out"), 5);
}

TEST_F(RelayTest, ReplyLengthLimitIs0xA00000) {
  start_daemon();
  constexpr size_t k_limit = 0xA00000;
  const std::string head = R"({"content":")", tail = R"("})";
  const std::string largest = head + std::string(k_limit - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(largest.size(), k_limit);
  mlx_->set_reply(replying(largest));
  Reply r = send(R"({"provider":"riradud","messages":[]})", 60s);
  ASSERT_TRUE(r.ok()) << e2e::kind_name(r.kind) << " after " << r.raw.size() << " bytes";
  EXPECT_EQ(r.payload.size(), k_limit);
  EXPECT_TRUE(r.payload == largest) << "the largest reply must arrive unchanged";

  CompanionReply too_large;
  too_large.bytes = e2e::frame_with_length(k_limit + 1, "{");
  mlx_->set_reply(too_large);
  Reply refused = send(R"({"provider":"riradud","messages":[]})");
  EXPECT_EQ(refused.kind, Reply::Kind::closed_without_reply) << e2e::kind_name(refused.kind);
  EXPECT_TRUE(daemon_->wait_for_stderr("[local] response too large: 10485761"));
  auto rec = e2e::ledger::find(ledger(), "riradud");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->requests, 1u) << "only the accepted reply is counted";
  expect_descriptors_back_to_baseline();
}

TEST_F(RelayTest, ZeroLengthReplyClosesWithoutReply) {
  start_daemon();
  CompanionReply empty;
  empty.bytes = e2e::frame("");
  empty.hang_up_after = 4;
  apple_->set_reply(empty);
  Reply r = send(R"({"provider":"apple","messages":[]})");
  EXPECT_EQ(r.kind, Reply::Kind::closed_without_reply) << e2e::kind_name(r.kind) << " " << r.raw.size();
  EXPECT_TRUE(daemon_->wait_for_stderr("[local] read body: EOF"));
  EXPECT_EQ(e2e::ledger::provider_count(ledger()), 0u);
  expect_descriptors_back_to_baseline();
}

TEST_F(RelayTest, RequestsAndRepliesMovingInSmallPiecesAreAssembled) {
  start_daemon();
  // A request far larger than a socket buffer needs many writes to the companion.
  const std::string big_request = R"({"provider":"riradud","token":"sk-big","messages":[{"role":"user","content":")" +
                                  std::string(3 << 20, 'y') + R"("}]})";
  CompanionReply trickle;
  trickle.bytes = e2e::frame(R"({"content":"one byte at a time, length prefix included","tokens_in":1,"tokens_out":2})");
  trickle.piece_size = 1;
  trickle.piece_delay = 1ms;
  mlx_->set_reply(trickle);
  Reply r = send(big_request, 30s);
  ASSERT_TRUE(r.ok()) << e2e::kind_name(r.kind);
  EXPECT_EQ(r.raw, trickle.bytes);
  auto received = mlx_->wait_for_requests(1, 1s);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0] == e2e::frame(big_request)) << "the large request must arrive unchanged";

  // A request that reaches the daemon byte by byte, answered in odd pieces.
  const std::string small_request = R"({"provider":"apple","messages":[{"role":"user","content":"piecewise"}]})";
  CompanionReply pieces;
  pieces.bytes = e2e::frame(R"({"content":"seven-byte pieces","tokens_in":3})");
  pieces.piece_size = 7;
  pieces.piece_delay = 3ms;
  apple_->set_reply(pieces);
  e2e::Client c(home_);
  ASSERT_TRUE(c.send_frame_bytewise(small_request, 1ms));
  Reply r2 = c.read_reply();
  ASSERT_TRUE(r2.ok()) << e2e::kind_name(r2.kind);
  EXPECT_EQ(r2.raw, pieces.bytes);
  received = apple_->wait_for_requests(1, 1s);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], e2e::frame(small_request));
  expect_descriptors_back_to_baseline();
}

TEST_F(RelayTest, ClientHangingUpMidRelayClosesTheRelaySocket) {
  start_daemon();
  struct Case {
    const char* what;
    CompanionReply reply;
  };
  CompanionReply silent;
  silent.never_reply = true;
  CompanionReply half_body;
  half_body.bytes = e2e::frame(R"({"content":")" + std::string(100, 'h') + R"("})");
  half_body.piece_size = 50;  // the length and part of the body, then a pause
  half_body.piece_delay = 1500ms;
  const Case cases[] = {{"waiting for the reply", silent}, {"half the reply body read", half_body}};
  size_t closed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::optional<e2e::Client> client;
      ASSERT_NO_FATAL_FAILURE(start_relayed_chat(c.reply, client));
      std::this_thread::sleep_for(100ms);  // lets the daemon take in what was sent
      EXPECT_EQ(e2e::count_open_fds(daemon_->pid()), baseline_fds_ + 2) << "client and relay sockets";
    }
    EXPECT_TRUE(mlx_->wait_closed_by_daemon(++closed, 5s)) << "the relay socket must be closed";
    expect_descriptors_back_to_baseline();
  }
  EXPECT_EQ(e2e::ledger::provider_count(ledger()), 0u);
  EXPECT_EQ(journal_line_count(), 0u);
  // The daemon goes on relaying.
  mlx_->set_reply(replying(R"({"content":"still here"})"));
  EXPECT_EQ(send(R"({"provider":"riradud","messages":[]})").payload, R"({"content":"still here"})");
}

TEST_F(RelayTest, CompanionDyingMidReplyClosesWithoutReply) {
  start_daemon();
  const std::string body = R"({"content":"never completed","tokens_in":1,"tokens_out":1})";
  struct Case {
    const char* what;
    bool read_request;
    size_t hang_up_after;
  };
  const Case cases[] = {
      {"closes without reading the request", false, 0},
      {"closes after reading the request", true, 0},
      {"closes inside the length prefix", true, 2},
      {"closes inside the body", true, 4 + 10},
      {"closes one byte short", true, 4 + body.size() - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CompanionReply dying;
    dying.bytes = e2e::frame(body);
    dying.read_request = c.read_request;
    dying.hang_up_after = c.hang_up_after;
    apple_->set_reply(dying);
    Reply r = send(R"({"provider":"apple","messages":[{"role":"user","content":"q"}]})");
    EXPECT_EQ(r.kind, Reply::Kind::closed_without_reply) << e2e::kind_name(r.kind);
    expect_descriptors_back_to_baseline();
  }
  EXPECT_EQ(e2e::ledger::provider_count(ledger()), 0u);
  EXPECT_EQ(journal_line_count(), 0u);
  apple_->set_reply(replying(R"({"content":"recovered"})"));
  EXPECT_EQ(send(R"({"provider":"apple","messages":[]})").payload, R"({"content":"recovered"})");
}

// The timeout of the epoll wait a process is blocked in, read from
// /proc/PID/syscall (the fourth argument of epoll_wait and epoll_pwait); nullopt
// while it is anywhere else.
std::optional<int> blocked_wait_timeout_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  if (!(in >> number)) return std::nullopt;
  bool waiting = number == SYS_epoll_pwait;
#ifdef SYS_epoll_wait
  waiting = waiting || number == SYS_epoll_wait;
#endif
  if (!waiting) return std::nullopt;
  std::string arg;
  for (int i = 0; i < 4; ++i)
    if (!(in >> arg)) return std::nullopt;
  return static_cast<int>(static_cast<uint32_t>(std::stoull(arg, nullptr, 16)));
}

// A relay is capped at 600 s like an HTTP transfer. Running out that clock
// would need a switch in the daemon that users could misuse, so this test
// reads the cap where it takes effect: the loop's wait, blocked with a
// stalled relay, times out at the relay's deadline, and waits without a limit
// again once the relay is gone. What happens at the deadline (relay and
// client closed, as for a companion that hangs up) is tested in-process.
TEST_F(RelayTest, StalledRelayBoundsTheLoopsWaitByTheTimeLimit) {
  start_daemon();
  if (!blocked_wait_timeout_ms(daemon_->pid()) && !e2e::wait_until([&] {
        return blocked_wait_timeout_ms(daemon_->pid()).has_value();
      }, 2s))
    GTEST_SKIP() << "/proc/PID/syscall is not readable here";
  EXPECT_EQ(blocked_wait_timeout_ms(daemon_->pid()), -1) << "no relay: no time limit";

  constexpr int k_cap_ms = 600000;
  CompanionReply silent;
  silent.never_reply = true;
  CompanionReply short_prefix;
  short_prefix.bytes = e2e::frame(R"({"content":"late"})");
  short_prefix.piece_size = 2;  // half the length prefix, then a stall
  short_prefix.piece_delay = 60s;
  struct Case {
    const char* what;
    CompanionReply reply;
  };
  const Case cases[] = {{"a companion that never answers", silent},
                        {"a companion that stalls inside the length prefix", short_prefix}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::optional<e2e::Client> client;
      ASSERT_NO_FATAL_FAILURE(start_relayed_chat(c.reply, client));
      std::optional<int> timeout;
      EXPECT_TRUE(e2e::wait_until([&] {
        timeout = blocked_wait_timeout_ms(daemon_->pid());
        return timeout && *timeout > k_cap_ms - 10000;
      }, 5s)) << "wait timeout " << (timeout ? std::to_string(*timeout) : "none");
      EXPECT_LE(timeout.value_or(0), k_cap_ms);
      EXPECT_TRUE(client->stays_silent(200ms));
    }
    EXPECT_TRUE(e2e::wait_until([&] { return blocked_wait_timeout_ms(daemon_->pid()) == -1; }, 5s))
        << "the relay is gone, so is its deadline";
    expect_descriptors_back_to_baseline();
  }
}

// With a HOME of 95 bytes the daemon's own socket path is 107 bytes long,
// and the companion paths are cut at 107 bytes before connecting.
TEST(RelayPath, CompanionSocketPathIsCutAt107Bytes) {
  e2e::TempHome home = e2e::TempHome::with_socket_path_length(107);
  ASSERT_TRUE(home.ok());
  ASSERT_EQ(home.path().size(), 95u);
  FakeCompanion mlx(home.path() + "/.vaska-mlx.");
  FakeCompanion apple(home.path() + "/.vaska-appl");
  ASSERT_TRUE(mlx.ok() && apple.ok());
  mlx.set_reply(replying(R"({"content":"cut mlx"})"));
  apple.set_reply(replying(R"({"content":"cut apple"})"));
  e2e::Daemon daemon(home);
  ASSERT_TRUE(daemon.wait_ready()) << daemon.stderr_text();
  EXPECT_EQ(e2e::request(home, R"({"provider":"riradud"})"), R"({"content":"cut mlx"})");
  EXPECT_EQ(e2e::request(home, R"({"provider":"apple"})"), R"({"content":"cut apple"})");
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_FALSE(daemon.has_sanitizer_report()) << daemon.stderr_text();
}

}  // namespace
