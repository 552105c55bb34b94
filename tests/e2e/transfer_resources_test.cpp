// End-to-end tests of what a transfer holds outside the daemon: the sockets
// libcurl opens (which must fit the daemon's descriptor tables) and the
// HTTP/2 streams at the provider (which must end when their client leaves).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "fake_providers.h"
#include "harness.h"
#include "provider_fixture.h"

namespace {

using namespace std::chrono_literals;
using e2e::ProviderMatch;
using e2e::ProviderReply;

std::string chat(const std::string& provider, const std::string& text) {
  return R"({"provider":")" + provider + R"(","messages":[{"role":"user","content":")" + text + "\"}]}";
}

std::string echo_reply(const std::string& text) { return R"({"content":"echo )" + text + "\"}"; }

// The spaced failure reply: { "error": "Provider error: <libcurl's text>" }.
bool is_transfer_failure_reply(const std::optional<std::string>& reply) {
  static const std::regex shape(R"(^\{ "error": "Provider error: [^"]*" \}$)");
  return reply && std::regex_match(*reply, shape);
}

// Descriptors of a process numbered below `limit`.
int descriptors_below(pid_t pid, int limit) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (std::stoi(entry.path().filename().string()) < limit) ++count;
  }
  return count;
}

class TransferResourcesTest : public e2e::ProviderFixture {
 protected:
  void SetUp() override {
    ProviderFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    start_fakes();
  }

  void start_daemon() { start_daemon_with({"--debug"}); }

  // Polls the fakes until `pred` holds for the HTTP/2 census or the time is up.
  bool census_reaches(const std::function<bool(const e2e::FakeProviders::Http2Census&)>& pred, e2e::ms timeout,
                      e2e::FakeProviders::Http2Census* last) {
    return e2e::wait_until(
        [&] {
          auto census = fakes_->http2_census();
          if (census) *last = *census;
          return census && pred(*census);
        },
        timeout);
  }
};

// With every table slot but one taken by held clients, the last client's chat
// needs a transfer socket past the tables: it must fail at once with the
// failed-transfer reply, over HTTP/1.1 to a loopback address and over HTTPS to
// a named host (which also needs the resolver). Freed slots make chats work.
TEST_F(TransferResourcesTest, ChatWithoutASocketInsideTheTablesFailsAtOnce) {
  // The daemon inherits a limit far past its tables, so the kernel itself
  // never refuses a descriptor; the test needs as many for the held clients.
  rlimit wide{8192, 8192};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &wide), 0);
  start_daemon();
  const pid_t pid = daemon_->pid();
  const int base = e2e::count_open_fds(pid);
  const int free_slots = 1024 - descriptors_below(pid, 1024);
  ASSERT_GT(free_slots, 10);

  // Held clients take every free slot but the last, which the chat client takes.
  std::vector<e2e::Client> held;
  for (int i = 0; i < free_slots - 1; ++i) {
    held.emplace_back(home_);
    ASSERT_TRUE(held.back().connected()) << i;
  }
  ASSERT_TRUE(e2e::wait_until([&] { return e2e::count_open_fds(pid) == base + free_slots - 1; }, 10s))
      << e2e::count_open_fds(pid) << " descriptors, wanted " << base + free_slots - 1;

  for (const char* provider : {"ollama", "openai"}) {
    auto started = std::chrono::steady_clock::now();
    auto reply = ask(chat(provider, "crowded"), 5s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_TRUE(is_transfer_failure_reply(reply)) << provider << ": " << reply.value_or("(no reply)");
    EXPECT_LT(took, 2s) << provider;
  }
  EXPECT_TRUE(fakes_->requests().empty()) << "a transfer reached a provider from past the tables";

  // A few slots free again: both roads work.
  for (int i = 0; i < 8; ++i) held.pop_back();
  EXPECT_EQ(ask(chat("ollama", "roomy")), echo_reply("roomy"));
  EXPECT_EQ(ask(chat("openai", "roomy")), echo_reply("roomy"));
  EXPECT_TRUE(e2e::process_alive(pid));
}

// A client hanging up during a slow HTTP/2 chat ends its stream at the
// provider at once, with no other traffic following: one alone on its
// connection, and many at the same time.
TEST_F(TransferResourcesTest, HangUpsResetTheirHttp2StreamsAtOnce) {
  ProviderReply slow;
  slow.default_answer = true;
  slow.delay_ms = 8000;
  ASSERT_TRUE(fakes_->script(ProviderMatch{"api.openai.com", 443, "", ""}, slow));
  start_daemon();

  for (int clients : {1, 20}) {
    SCOPED_TRACE(std::to_string(clients) + " clients hanging up");
    ASSERT_TRUE(fakes_->reset());
    ASSERT_TRUE(fakes_->script(ProviderMatch{"api.openai.com", 443, "", ""}, slow));
    std::vector<e2e::Client> leavers;
    for (int i = 0; i < clients; ++i) {
      leavers.emplace_back(home_);
      ASSERT_TRUE(leavers.back().send_frame(chat("openai", "leaving-" + std::to_string(i))));
    }
    e2e::FakeProviders::Http2Census census;
    ASSERT_TRUE(census_reaches([&](const auto& c) { return c.open_streams >= clients; }, 10s, &census))
        << census.open_streams << " streams open";

    auto left = std::chrono::steady_clock::now();
    for (auto& c : leavers) c.close();
    EXPECT_TRUE(census_reaches([](const auto& c) { return c.open_streams == 0; }, 1s, &census))
        << census.open_streams << " streams still open at the provider";
    RecordProperty("reset_ms_" + std::to_string(clients),
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - left)
                                      .count()));
  }
  // The provider still serves the next client.
  ASSERT_TRUE(fakes_->reset());
  EXPECT_EQ(ask(chat("openai", "again")), echo_reply("again"));
}

// One stream abandoned on a connection that carries others: it is reset at
// once, and the others run on to their answers on the same connection.
TEST_F(TransferResourcesTest, AbandonedStreamIsResetWhileItsNeighboursRunOn) {
  start_daemon();
  // A finished chat leaves one HTTP/2 connection for the next ones to share.
  ASSERT_EQ(ask(chat("openai", "warm")), echo_reply("warm"));
  ProviderReply slow;
  slow.default_answer = true;
  slow.delay_ms = 3000;
  ASSERT_TRUE(fakes_->script(ProviderMatch{"api.openai.com", 443, "", ""}, slow));

  std::vector<e2e::Client> stayers;
  for (int i = 0; i < 3; ++i) {
    stayers.emplace_back(home_);
    ASSERT_TRUE(stayers.back().send_frame(chat("openai", "stay-" + std::to_string(i))));
  }
  e2e::Client leaver(home_);
  ASSERT_TRUE(leaver.send_frame(chat("openai", "leave")));
  e2e::FakeProviders::Http2Census census;
  ASSERT_TRUE(census_reaches([](const auto& c) { return c.open_streams == 4; }, 10s, &census))
      << census.open_streams << " streams open";
  ASSERT_EQ(census.sessions, 1) << "the chats did not share one connection";

  leaver.close();
  EXPECT_TRUE(census_reaches([](const auto& c) { return c.open_streams == 3; }, 1s, &census))
      << census.open_streams << " streams open after the hang-up";
  EXPECT_EQ(census.sessions, 1);
  for (int i = 0; i < 3; ++i) {
    auto reply = stayers[i].read_reply(10s);
    EXPECT_TRUE(reply.ok()) << e2e::kind_name(reply.kind);
    EXPECT_EQ(reply.payload, echo_reply("stay-" + std::to_string(i)));
  }
}

}  // namespace

// A transfer that fails mid-stream (here the 64 MiB cap) on a connection that
// carries others: its stream is reset at once too, not when the connection
// next has something to send.
TEST_F(TransferResourcesTest, FailedStreamIsResetWhileItsNeighboursRunOn) {
  start_daemon();
  ASSERT_EQ(ask(chat("openai", "warm")), echo_reply("warm"));
  ProviderReply slow_list;
  slow_list.body = R"({"data":[{"id":"m"}]})";
  slow_list.delay_ms = 15000;
  ASSERT_TRUE(fakes_->script(ProviderMatch{"api.openai.com", 443, "/v1/models", "GET"}, slow_list));
  ProviderReply endless;
  endless.body = std::string(1 << 20, 'x');
  endless.repeat = 65;
  ASSERT_TRUE(fakes_->script(ProviderMatch{"api.openai.com", 443, "/v1/chat/completions", "POST"}, endless));

  std::vector<e2e::Client> stayers;
  for (int i = 0; i < 3; ++i) {
    stayers.emplace_back(home_);
    ASSERT_TRUE(stayers.back().send_frame(R"({"provider":"openai","list_models":true})"));
  }
  e2e::FakeProviders::Http2Census census;
  ASSERT_TRUE(census_reaches([](const auto& c) { return c.open_streams == 3; }, 10s, &census))
      << census.open_streams << " streams open";

  auto failed = ask(chat("openai", "too long"), 12s);
  ASSERT_TRUE(is_transfer_failure_reply(failed)) << failed.value_or("(no reply)");
  EXPECT_TRUE(census_reaches([](const auto& c) { return c.open_streams == 3; }, 1s, &census))
      << census.open_streams << " streams open after the failure";
  EXPECT_EQ(census.sessions, 1) << "the chats did not share one connection";
}
