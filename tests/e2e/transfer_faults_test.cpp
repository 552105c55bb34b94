// End-to-end tests of the transfer engine under provider and client faults:
// streams abandoned while paused, GOAWAY, bodies cut by a reset, answers
// ahead of their requests, and what a transfer leaves for the next one (its
// easy handle, its connection).
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_providers.h"
#include "harness.h"
#include "provider_fixture.h"

namespace {

using namespace std::chrono_literals;
using e2e::ProviderMatch;
using e2e::ProviderReply;

const ProviderMatch k_openai{"api.openai.com", 443, "/v1/chat/completions", "POST"};
const ProviderMatch k_anthropic{"api.anthropic.com", 443, "/v1/messages", "POST"};
const ProviderMatch k_lmstudio{"127.0.0.1", 1234, "/v1/chat/completions", "POST"};

std::string chat(const std::string& provider, const std::string& text, bool streamed = false) {
  return R"({"provider":")" + provider + (streamed ? R"(","reply":"full","stream":true)" : "\"") +
         R"(,"messages":[{"role":"user","content":")" + text + "\"}]}";
}

std::string echo_reply(const std::string& text) { return R"({"content":"echo )" + text + "\"}"; }

std::string text_chunk(const std::string& text) {
  return "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"model\":\"m\",\"choices\":[{\"index\":0,"
         "\"delta\":{\"content\":\"" + text + "\"},\"finish_reason\":null}]}\n\n";
}
const std::string k_finish =
    "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}],"
    "\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":2}}\n\ndata: [DONE]\n\n";

// The spaced failure reply: { "error": "Provider error: <libcurl's text>" }.
bool is_transfer_failure_reply(const std::optional<std::string>& reply) {
  const std::string head = R"({ "error": "Provider error: )";
  const std::string tail = R"(" })";
  return reply && reply->size() >= head.size() + tail.size() && reply->compare(0, head.size(), head) == 0 &&
         reply->compare(reply->size() - tail.size(), tail.size(), tail) == 0;
}

// Every frame on one connection until the daemon closes it or the time is up.
std::vector<std::string> read_frames(int fd, e2e::ms timeout) { return e2e::read_frame_stream(fd, timeout).payloads; }

// How often each chat reached the provider, by the first word of its text.
std::map<std::string, int> requests_per_text(const std::vector<e2e::RecordedRequest>& requests,
                                             const std::string& prefix) {
  const std::string key = "\"content\":\"" + prefix;
  std::map<std::string, int> counts;
  for (const auto& r : requests) {
    const size_t at = r.body.find(key);
    if (at == std::string::npos) continue;
    const size_t start = at + key.size() - prefix.size();
    ++counts[r.body.substr(start, r.body.find_first_of("\" ", start) - start)];
  }
  return counts;
}

class TransferFaultsTest : public e2e::ProviderFixture {
 protected:
  void SetUp() override {
    ProviderFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    start_fakes();
    if (HasFatalFailure()) return;
    start_daemon_with({"--log"});
  }
};

// Streamed HTTP/2 chats that stall (their clients stop reading, so libcurl
// pauses them with the provider's bytes in hand) and are then abandoned; new
// chats follow, streamed and plain, while other clients hang up around them.
// Whatever an abandoned transfer left behind, each later chat gets its own
// text and nothing else.
TEST_F(TransferFaultsTest, AbandonedPausedStreamsNeverReachLaterChats) {
  constexpr int k_rounds = 3;
  constexpr int k_abandoned = 30;
  constexpr int k_later = 8;
  const std::string stale(900, 'S');
  for (int round = 0; round < k_rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(fakes_->reset());
    ProviderReply endless;
    endless.stream = ProviderReply::Stream{{text_chunk("stale"), text_chunk(stale)}};
    endless.stream->repeat_index = 1;
    endless.stream->repeat_count = 100000;
    endless.stream->hold = true;
    ASSERT_TRUE(fakes_->script(k_openai, endless));
    std::vector<std::unique_ptr<e2e::Client>> stalled;
    for (int i = 0; i < k_abandoned; ++i) stalled.push_back(send(chat("openai", "stalled", true)));
    // Long enough for every stream to fill its client's socket and pause.
    std::this_thread::sleep_for(1500ms);
    for (auto& c : stalled) c->close();

    ASSERT_TRUE(fakes_->reset());
    ProviderReply later;
    later.stream = ProviderReply::Stream{{text_chunk("own "), text_chunk("text"), k_finish}};
    later.stream->gap_ms = 150;
    ASSERT_TRUE(fakes_->script(k_openai, later));
    ProviderReply slow_echo;
    slow_echo.default_answer = true;
    slow_echo.delay_ms = 400;
    ASSERT_TRUE(fakes_->script(k_anthropic, slow_echo));

    std::vector<std::unique_ptr<e2e::Client>> streamed, plain, leavers;
    for (int i = 0; i < k_later / 2; ++i) {
      streamed.push_back(send(chat("openai", "later", true)));
      plain.push_back(send(chat("anthropic", "plain-" + std::to_string(i))));
    }
    for (int i = 0; i < 2; ++i) {
      leavers.push_back(send(chat("openai", "leaving", true)));
      leavers.push_back(send(chat("anthropic", "leaving")));
    }
    std::this_thread::sleep_for(100ms);
    for (auto& c : leavers) {
      c->close();
      std::this_thread::sleep_for(30ms);
    }

    for (auto& c : streamed) {
      auto frames = read_frames(c->fd(), 10s);
      ASSERT_EQ(frames.size(), 3u) << (frames.empty() ? "(none)" : frames[0].substr(0, 200));
      EXPECT_EQ(frames[0], R"({"delta":"own "})");
      EXPECT_EQ(frames[1], R"({"delta":"text"})");
      EXPECT_NE(frames[2].find(R"("content":"own text")"), std::string::npos) << frames[2].substr(0, 300);
      EXPECT_EQ(frames[2].find("stale"), std::string::npos) << frames[2].substr(0, 300);
    }
    for (size_t i = 0; i < plain.size(); ++i) {
      auto reply = plain[i]->read_reply(10s);
      EXPECT_EQ(reply.payload, echo_reply("plain-" + std::to_string(i))) << reply.payload.substr(0, 300);
    }
  }
}

// A GOAWAY whose last stream id covers a stream means the server may have
// processed its request: the chat fails and is never sent again (it may have
// been billed). A GOAWAY below the stream says it was not processed: the
// chat is sent again and answered.
TEST_F(TransferFaultsTest, GoawayResendsOnlyStreamsTheServerDidNotProcess) {
  // The connection after the GOAWAY ends as a server closes it, or is
  // dropped at once (libcurl then finds it broken and would retry).
  for (bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "connection dropped" : "connection closed");
    ProviderReply goaway_max;
    goaway_max.goaway = "max";
    goaway_max.goaway_drop = dropped;

    // One chat at a time on a connection an answered chat left open.
    constexpr int k_alone = 5;
    ASSERT_TRUE(fakes_->reset());
    for (int i = 0; i < k_alone; ++i) {
      ASSERT_EQ(ask(chat("openai", "warm")), echo_reply("warm"));
      ProviderReply once = goaway_max;
      once.times = 1;
      ASSERT_TRUE(fakes_->script(k_openai, once));
      auto reply = ask(chat("openai", "alone-" + std::to_string(i)));
      EXPECT_TRUE(is_transfer_failure_reply(reply)) << reply.value_or("(no reply)");
    }
    int alone_requests = 0;
    for (const auto& [text, count] : requests_per_text(fakes_->requests(), "alone-")) alone_requests += count;
    EXPECT_EQ(alone_requests, k_alone);
    std::printf("GOAWAY max, %s, one chat at a time: %d requests at the provider for %d chats\n",
                dropped ? "dropped" : "closed", alone_requests, k_alone);

    // Many at once on one connection, the GOAWAY answering every one of them.
    constexpr int k_chats = 100;
    const std::string filler(16 * 1024, 'f');
    ASSERT_TRUE(fakes_->reset());
    ASSERT_EQ(ask(chat("openai", "warm")), echo_reply("warm"));
    ASSERT_TRUE(fakes_->script(k_openai, goaway_max));
    std::vector<std::optional<std::string>> replies(k_chats);
    std::vector<std::thread> threads;
    for (int i = 0; i < k_chats; ++i)
      threads.emplace_back([&, i] { replies[i] = ask(chat("openai", "max-" + std::to_string(i) + " " + filler), 20s); });
    for (auto& t : threads) t.join();
    for (int i = 0; i < k_chats; ++i) EXPECT_TRUE(is_transfer_failure_reply(replies[i])) << replies[i].value_or("-");
    auto counts = requests_per_text(fakes_->requests(), "max-");
    int requests = 0;
    for (const auto& [text, count] : counts) {
      EXPECT_EQ(count, 1) << text << " reached the provider again";
      requests += count;
    }
    std::printf("GOAWAY max, %s, %d chats at once: %d requests at the provider, %zu chats among them\n",
                dropped ? "dropped" : "closed", k_chats, requests, counts.size());
  }

  // The GOAWAYs above closed every connection: the first chat here opens one.
  for (bool first_on_its_connection : {true, false}) {
    SCOPED_TRACE(first_on_its_connection ? "first stream of its connection" : "a later stream");
    ASSERT_TRUE(fakes_->reset());
    if (!first_on_its_connection) {
      ASSERT_EQ(ask(chat("openai", "warm")), echo_reply("warm"));
    }
    ProviderReply goaway_below;
    goaway_below.goaway = "below";
    goaway_below.times = 1;
    ASSERT_TRUE(fakes_->script(k_openai, goaway_below));
    EXPECT_EQ(ask(chat("openai", "below")), echo_reply("below"));
    auto below = requests_per_text(fakes_->requests(), "below");
    // The refused first stream of a session is reset before its body is read.
    EXPECT_GE(below["below"], 1);
    EXPECT_LE(below["below"], 2);
  }
}

// A body cut by RST_STREAM(NO_ERROR) before its end, without a length to
// tell, is a failed transfer: never content.
TEST_F(TransferFaultsTest, BodyCutByACleanResetIsAFailure) {
  ProviderReply cut;
  cut.body = R"({"id":"x","object":"chat.completion","model":"fake","choices":[{"index":0,"message":{"role":"assistant","content":"whole"}}]})";
  cut.reset_mid_body = "no_error";
  ASSERT_TRUE(fakes_->script(k_openai, cut));
  for (const char* shape : {"", R"(,"reply":"full")"}) {
    SCOPED_TRACE(shape);
    auto reply = ask(std::string(R"({"provider":"openai")") + shape + R"(,"messages":[{"role":"user","content":"x"}]})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->find(R"({"content")"), std::string::npos) << *reply;
    EXPECT_NE(reply->find("rror"), std::string::npos) << *reply;
  }
}

// Chats of 1 MiB one after another to a local server all go over one
// connection: nothing about a large request makes it unusable.
TEST_F(TransferFaultsTest, LargeChatsKeepTheirConnection) {
  constexpr int k_chats = 6;
  const std::string big(1 << 20, 'b');
  for (int i = 0; i < k_chats; ++i) {
    auto reply = ask(chat("llmstudio", big + std::to_string(i)), 20s);
    ASSERT_EQ(reply, echo_reply(big + std::to_string(i))) << "chat " << i;
  }
  auto requests = fakes_->requests();
  ASSERT_EQ(requests.size(), static_cast<size_t>(k_chats));
  for (const auto& r : requests) EXPECT_EQ(r.conn, requests.front().conn) << "chat " << r.seq << " opened a connection";
}

}  // namespace
