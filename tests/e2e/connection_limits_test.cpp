// End-to-end tests of the connection limits: at most 5 connections to a host
// at once, and chats beyond them wait in the daemon, for as long as it takes,
// instead of failing on the connect time limit while they wait.
#include <gtest/gtest.h>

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

class ConnectionLimitsTest : public e2e::ProviderFixture {
 protected:
  void SetUp() override {
    ProviderFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    start_fakes();
    start_daemon_with({"--debug"});
  }

  // Answers of the default shape, each held back `delay_ms` at the provider.
  void script_slow(const std::string& host, int port, int delay_ms) {
    ASSERT_TRUE(fakes_->reset());
    ProviderReply slow;
    slow.default_answer = true;
    slow.delay_ms = delay_ms;
    ASSERT_TRUE(fakes_->script(ProviderMatch{host, port, "", ""}, slow));
  }

  // Sends one chat per entry of `providers` at once, each on its own
  // connection, and reads every reply: the count of those that were not
  // their own echo (each failure's text is reported).
  int chats_not_answered(const std::vector<std::string>& providers, e2e::ms reply_timeout) {
    std::vector<e2e::Client> clients;
    for (size_t i = 0; i < providers.size(); ++i) {
      clients.emplace_back(home_);
      EXPECT_TRUE(clients.back().send_frame(chat(providers[i], "chat-" + std::to_string(i)))) << i;
    }
    int failed = 0;
    for (size_t i = 0; i < clients.size(); ++i) {
      auto reply = clients[i].read_reply(reply_timeout);
      if (reply.ok() && reply.payload == echo_reply("chat-" + std::to_string(i))) continue;
      ++failed;
      ADD_FAILURE() << providers[i] << " chat " << i << ": " << e2e::kind_name(reply.kind) << " " << reply.payload;
    }
    return failed;
  }
};

// 20 slow chats at once to one host reach it over at most 5 connections and
// are all answered. Over HTTP/1.1 each chat holds a connection, so at most 5
// are at the provider at a time; over HTTP/2 all 20 run at once as streams of
// those connections.
TEST_F(ConnectionLimitsTest, ConcurrentChatsStayWithinTheHostLimit) {
  struct Case {
    const char* provider;
    const char* host;
    int port;
    bool multiplexed;
  };
  for (const Case& c : {Case{"ollama", "127.0.0.1", 11434, false}, Case{"openai", "api.openai.com", 443, true}}) {
    SCOPED_TRACE(c.provider);
    script_slow(c.host, c.port, 1500);
    EXPECT_EQ(chats_not_answered(std::vector<std::string>(20, c.provider), 30s), 0);
    const auto peak = fakes_->peak_exchanges();
    ASSERT_TRUE(peak.has_value());
    const auto census = fakes_->http2_census();
    ASSERT_TRUE(census.has_value());
    RecordProperty(std::string("peak_at_provider_") + c.provider, *peak);
    if (c.multiplexed) RecordProperty("peak_connections_openai", census->peak_sessions);
    if (c.multiplexed) {
      EXPECT_EQ(*peak, 20) << "the streams did not run at once";
      EXPECT_LE(census->peak_sessions, 5) << "connections open at once at the provider";
    } else {
      EXPECT_EQ(*peak, 5) << "chats at the provider at once";
    }
  }
}

// 30 chats of 4 s each to three rows that share one server (127.0.0.1:8080):
// they run 5 at a time, so the last ones wait about 20 s for a connection,
// twice the connect time limit, and none fails.
TEST_F(ConnectionLimitsTest, ChatsWaitingForAConnectionDoNotTimeOut) {
  script_slow("127.0.0.1", 8080, 4000);
  std::vector<std::string> providers;
  for (int i = 0; i < 10; ++i)
    for (const char* row : {"mlx", "llamacpp", "localai"}) providers.push_back(row);
  const auto started = std::chrono::steady_clock::now();
  const int failed = chats_not_answered(providers, 60s);
  RecordProperty("failed", failed);
  EXPECT_EQ(failed, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 23s) << "more than 5 chats ran at once";
  EXPECT_EQ(fakes_->peak_exchanges().value_or(-1), 5) << "chats at the provider at once";
  EXPECT_EQ(fakes_->requests().size(), 30u);
}

// A client that hangs up while its chat waits for a connection leaves the
// queue: its chat never reaches the provider, and the one queued behind it
// takes the freed turn.
TEST_F(ConnectionLimitsTest, HangUpWhileWaitingNeverReachesTheProvider) {
  script_slow("127.0.0.1", 11434, 2000);
  std::vector<e2e::Client> first;
  for (int i = 0; i < 5; ++i) {
    first.emplace_back(home_);
    ASSERT_TRUE(first.back().send_frame(chat("ollama", "first-" + std::to_string(i))));
  }
  ASSERT_EQ(fakes_->wait_for_requests(5, 5s).size(), 5u);
  e2e::Client leaver(home_);
  ASSERT_TRUE(leaver.send_frame(chat("ollama", "leaver")));
  e2e::Client behind(home_);
  ASSERT_TRUE(behind.send_frame(chat("ollama", "behind")));
  ASSERT_TRUE(daemon_->wait_for_stderr("waits for a connection", 5s));
  leaver.close();

  for (int i = 0; i < 5; ++i) EXPECT_EQ(first[i].read_reply(10s).payload, echo_reply("first-" + std::to_string(i)));
  EXPECT_EQ(behind.read_reply(10s).payload, echo_reply("behind"));
  const auto requests = fakes_->requests();
  EXPECT_EQ(requests.size(), 6u);
  for (const auto& request : requests)
    EXPECT_EQ(request.body.find("leaver"), std::string::npos) << "the queued chat reached the provider";

  // No place is left taken: 5 more run at once.
  script_slow("127.0.0.1", 11434, 1000);
  EXPECT_EQ(chats_not_answered(std::vector<std::string>(5, "ollama"), 10s), 0);
  EXPECT_EQ(fakes_->peak_exchanges().value_or(-1), 5);
}

// DIVAVO_<NAME>_CONNECTIONS gives a local row's server that many chats at
// once, past the 50 connections the other servers share; a value that is not
// a count within the bounds is refused at start with a warning, and the row
// keeps its 5.
TEST_F(ConnectionLimitsTest, ARowsOwnLimitPutsThatManyChatsAtItsServer) {
  struct Case {
    const char* setting;
    int chats;
    int in_flight;
    bool refused;
  };
  for (const Case& c : {Case{"64", 70, 64, false}, Case{"8", 12, 8, false}, Case{"abc", 8, 5, true},
                        Case{"0", 8, 5, true}, Case{"2000", 8, 5, true}}) {
    SCOPED_TRACE(c.setting);
    stop_daemon();
    start_daemon_with({"--debug"}, std::vector<std::string>{trusted_ca_env(),
                                                            std::string("DIVAVO_VLLM_CONNECTIONS=") + c.setting});
    ASSERT_TRUE(daemon_ != nullptr);
    EXPECT_EQ(daemon_->stderr_text().find("Warning: ignoring DIVAVO_VLLM_CONNECTIONS='" + std::string(c.setting) + "'") !=
                  std::string::npos,
              c.refused)
        << daemon_->stderr_text();
    script_slow("127.0.0.1", 8000, 1500);
    EXPECT_EQ(chats_not_answered(std::vector<std::string>(c.chats, "vllm"), 30s), 0);
    EXPECT_EQ(fakes_->peak_exchanges().value_or(-1), c.in_flight) << "chats at the provider at once";
    if (c.refused) continue;
    // libcurl's host limit is raised for that row: a burst to an HTTP/2
    // provider still shares at most its 5 connections.
    script_slow("api.openai.com", 443, 1000);
    EXPECT_EQ(chats_not_answered(std::vector<std::string>(20, "openai"), 30s), 0);
    const auto census = fakes_->http2_census();
    ASSERT_TRUE(census.has_value());
    EXPECT_LE(census->peak_sessions, 5) << "connections open at once at the HTTP/2 provider";
  }
}

// A request with "wait_notice": true that waits for a connection is told so
// in a frame naming the row, and in another when its transfer begins, before
// its reply; one without gets only its reply. The member reaches no provider.
TEST_F(ConnectionLimitsTest, WaitNoticeFramesOnlyForARequestThatAsks) {
  script_slow("127.0.0.1", 11434, 1500);
  std::vector<e2e::Client> first;
  for (int i = 0; i < 5; ++i) {
    first.emplace_back(home_);
    ASSERT_TRUE(first.back().send_frame(chat("ollama", "first-" + std::to_string(i))));
  }
  ASSERT_EQ(fakes_->wait_for_requests(5, 5s).size(), 5u);
  e2e::Client asker(home_);
  ASSERT_TRUE(asker.send_frame(R"({"provider":"ollama","wait_notice":true,"messages":[{"role":"user","content":"asker"}]})"));
  e2e::Client silent(home_);
  ASSERT_TRUE(silent.send_frame(chat("ollama", "silent")));

  const e2e::FrameStream told = e2e::read_frame_stream(asker.fd(), 20s);
  ASSERT_EQ(told.payloads.size(), 3u);
  EXPECT_EQ(told.payloads[0], R"({"waiting":"ollama"})");
  EXPECT_TRUE(told.payloads[1].starts_with(R"({"waited_ms":)")) << told.payloads[1];
  EXPECT_EQ(told.payloads[2], echo_reply("asker"));
  const e2e::FrameStream untold = e2e::read_frame_stream(silent.fd(), 20s);
  ASSERT_EQ(untold.payloads.size(), 1u);
  EXPECT_EQ(untold.payloads[0], echo_reply("silent"));
  EXPECT_TRUE(untold.closed);

  EXPECT_TRUE(daemon_->wait_for_stderr("(ollama, 5 at most)", 1s)) << "--debug names the waiting chat's row";
  EXPECT_TRUE(daemon_->wait_for_stderr(" ms for a connection to http://127.0.0.1:11434/", 1s)) << "nor how long it waited";
  for (const auto& request : fakes_->requests())
    EXPECT_EQ(request.body.find("wait_notice"), std::string::npos) << request.body;
}

}  // namespace
