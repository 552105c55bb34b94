// End-to-end tests of retries and fallbacks ("retries", "fallback") for
// full-mode chats: the real daemon against fake providers that fail, then
// answer; what is tried again, how long the daemon waits, where a fallback
// goes, and what the ledger, the last frame and the journal say.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_providers.h"
#include "harness.h"
#include "journal_lines.h"
#include "ledger_file.h"
#include "provider_fixture.h"
#include "usage/by_model_reader.h"

namespace {

using namespace std::chrono_literals;
using e2e::ProviderMatch;
using e2e::ProviderReply;
using Json = std::shared_ptr<json_object>;
using Clock = std::chrono::steady_clock;

Json parse(const std::string& text) { return e2e::journal::parse(text); }
json_object* at(json_object* obj, const char* name) { return e2e::journal::member(obj, name); }
std::string text_at(json_object* obj, const char* name) {
  json_object* value = at(obj, name);
  return json_object_is_type(value, json_type_string) ? json_object_get_string(value) : "";
}

const ProviderMatch k_openai{"api.openai.com", 443, "/v1/chat/completions", "POST"};  // HTTPS, HTTP/2
const ProviderMatch k_lmstudio{"127.0.0.1", 1234, "/v1/chat/completions", "POST"};   // HTTP/1.1

std::string chunk(const std::string& delta, const std::string& finish = "null") {
  return "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":" + delta +
         ",\"finish_reason\":" + finish + "}]}\n\n";
}

ProviderReply streamed_answer() {
  ProviderReply reply;
  reply.stream = ProviderReply::Stream{{chunk(R"({"content":"Hel"})"), chunk(R"({"content":"lo"})"),
                                        chunk("{}", "\"stop\""), "data: [DONE]\n\n"}};
  return reply;
}

ProviderReply failing(int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
  ProviderReply reply;
  reply.status = status;
  reply.body = R"({"error":{"message":"try later","type":"server_error"}})";
  reply.headers = std::move(headers);
  reply.times = 1;
  return reply;
}

std::string chat(const char* provider, const std::string& extra, bool streamed = false) {
  return std::string(R"({"provider":")") + provider + R"(","reply":"full","messages":[{"role":"user","content":"hi"}])" +
         (streamed ? R"(,"stream":true)" : "") + extra + "}";
}

// The statuses of the attempts the last frame's "divavo" member lists.
std::vector<int64_t> attempt_statuses(json_object* frame) {
  std::vector<int64_t> statuses;
  json_object* attempts = at(at(frame, "divavo"), "attempts");
  for (size_t i = 0; attempts && i < json_object_array_length(attempts); ++i)
    statuses.push_back(json_object_get_int64(at(json_object_array_get_idx(attempts, i), "status")));
  return statuses;
}

class RetriesTest : public e2e::ProviderFixture {
 protected:
  void SetUp() override {
    ProviderFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    start_fakes();
    if (HasFatalFailure()) return;
    start_daemon_with({"--log"});
  }

  uint64_t ledger_requests(const char* row) {
    auto record = e2e::ledger::find(e2e::ledger::read_file(home_.usage_file()).value_or(""), row);
    return record ? record->requests : 0;
  }
};

TEST_F(RetriesTest, TransientFailuresAreTriedAgainUntilTheAnswerComes) {
  if (IsSkipped() || HasFatalFailure()) return;
  ProviderReply reset;
  reset.hang_up = true;
  reset.times = 1;
  ProviderReply cut_before_first_event;
  cut_before_first_event.stream = ProviderReply::Stream{{}};
  cut_before_first_event.stream->reset_at_end = true;
  cut_before_first_event.times = 1;
  ProviderReply dated = failing(429);
  dated.retry_after_date_s = 1;
  struct Case {
    const char* label;
    ProviderReply failure;
    bool streamed;
    int64_t failed_status;
    e2e::ms least_wait;  // the daemon waited at least this long before trying again
  };
  const Case cases[] = {
      {"503 then an answer", failing(503), false, 503, 0ms},
      {"429 with Retry-After in seconds", failing(429, {{"Retry-After", "1"}}), false, 429, 900ms},
      {"429 with Retry-After as a date", dated, true, 429, 500ms},
      {"a reset", reset, false, 0, 0ms},
      {"a stream broken before its first event", cut_before_first_event, true, 200, 0ms},
  };
  size_t journal_lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(fakes_->reset());
    if (c.streamed) {
      ASSERT_TRUE(fakes_->script(k_openai, streamed_answer()));
    }
    ASSERT_TRUE(fakes_->script(k_openai, c.failure));  // the newest rule answers first, once
    const uint64_t counted_before = ledger_requests("openai");

    const auto start = Clock::now();
    auto client = send(chat("openai", R"(,"retries":2)", c.streamed));
    e2e::FrameStream frames = e2e::read_frame_stream(client->fd(), 20s);
    const auto waited = Clock::now() - start;
    ASSERT_FALSE(frames.payloads.empty());
    Json last = parse(frames.payloads.back());
    ASSERT_TRUE(last) << frames.payloads.back();
    EXPECT_EQ(text_at(last.get(), "content"), c.streamed ? "Hello" : "echo hi") << frames.payloads.back();
    EXPECT_EQ(attempt_statuses(last.get()), (std::vector<int64_t>{c.failed_status, 200})) << frames.payloads.back();
    EXPECT_EQ(text_at(at(last.get(), "divavo"), "provider"), "openai");
    EXPECT_GE(waited, c.least_wait);

    EXPECT_EQ(fakes_->requests().size(), 2u);
    EXPECT_EQ(ledger_requests("openai") - counted_before, 2u) << "each attempt counts";
    auto lines = e2e::journal::wait_for_lines(*daemon_, ++journal_lines);
    ASSERT_EQ(lines.size(), journal_lines);
    Json line = parse(lines.back());
    EXPECT_EQ(attempt_statuses(line.get()), (std::vector<int64_t>{c.failed_status, 200})) << lines.back();
  }
}

TEST_F(RetriesTest, WhatMustNotBeRepeatedIsAnsweredAtOnce) {
  if (IsSkipped() || HasFatalFailure()) return;
  ProviderReply cut_after_first_event;
  cut_after_first_event.stream = ProviderReply::Stream{{chunk(R"({"content":"Hel"})")}};
  cut_after_first_event.stream->gap_ms = 20;
  cut_after_first_event.stream->reset_at_end = true;
  struct Case {
    const char* label;
    ProviderReply reply;
    bool streamed;
    int64_t status_code;  // of the error frame
  };
  ProviderReply bad_request = failing(400);
  bad_request.times = 0;
  const Case cases[] = {
      {"a 400", bad_request, false, 400},
      {"a stream broken after its first event", cut_after_first_event, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(fakes_->reset());
    ASSERT_TRUE(fakes_->script(k_openai, c.reply));
    const uint64_t counted_before = ledger_requests("openai");
    auto client = send(chat("openai", R"(,"retries":3,"fallback":["llmstudio/local-x"])", c.streamed));
    e2e::FrameStream frames = e2e::read_frame_stream(client->fd(), 20s);
    ASSERT_FALSE(frames.payloads.empty());
    if (c.streamed) {
      EXPECT_EQ(frames.payloads.front(), R"({"delta":"Hel"})");
    }
    Json last = parse(frames.payloads.back());
    ASSERT_TRUE(last) << frames.payloads.back();
    EXPECT_FALSE(text_at(last.get(), "error").empty()) << frames.payloads.back();
    EXPECT_EQ(json_object_get_int64(at(last.get(), "status_code")), c.status_code) << frames.payloads.back();
    EXPECT_EQ(attempt_statuses(last.get()).size(), 1u) << frames.payloads.back();
    EXPECT_EQ(fakes_->requests().size(), 1u) << "never tried again, nor elsewhere";
    EXPECT_EQ(ledger_requests("openai") - counted_before, 1u) << "a failed last attempt counts too";
  }
}

TEST_F(RetriesTest, AFormatsObjectsCarryTheAttemptsBesideTheirOwnMembers) {
  if (IsSkipped() || HasFatalFailure()) return;
  // Every attempt fails: Anthropic's error object already has a "divavo"
  // member (its status), which the attempts join.
  ProviderReply down = failing(503);
  down.times = 0;
  ASSERT_TRUE(fakes_->script(k_openai, down));
  auto client = send(
      R"({"provider":"openai","reply":"full","format":"anthropic","model":"m","max_tokens":10,"retries":1,)"
      R"("messages":[{"role":"user","content":"hi"}]})");
  e2e::FrameStream frames = e2e::read_frame_stream(client->fd(), 20s);
  ASSERT_EQ(frames.payloads.size(), 1u);
  Json error = parse(frames.payloads[0]);
  ASSERT_TRUE(error) << frames.payloads[0];
  EXPECT_EQ(text_at(error.get(), "type"), "error") << frames.payloads[0];
  EXPECT_EQ(json_object_get_int64(at(at(error.get(), "divavo"), "status_code")), 503) << frames.payloads[0];
  EXPECT_EQ(attempt_statuses(error.get()), (std::vector<int64_t>{503, 503})) << frames.payloads[0];

  // Streamed in OpenAI's chunks: the last chunk carries them.
  ASSERT_TRUE(fakes_->reset());
  ASSERT_TRUE(fakes_->script(k_openai, streamed_answer()));
  ASSERT_TRUE(fakes_->script(k_openai, failing(429, {{"Retry-After", "0"}})));
  auto streamed = send(
      R"({"provider":"openai","reply":"full","format":"openai","model":"m","stream":true,"retries":1,)"
      R"("messages":[{"role":"user","content":"hi"}]})");
  frames = e2e::read_frame_stream(streamed->fd(), 20s);
  ASSERT_GE(frames.payloads.size(), 2u);
  for (size_t i = 0; i + 1 < frames.payloads.size(); ++i)
    EXPECT_EQ(frames.payloads[i].find("\"divavo\""), std::string::npos) << frames.payloads[i];
  Json last = parse(frames.payloads.back());
  ASSERT_TRUE(last) << frames.payloads.back();
  EXPECT_EQ(text_at(last.get(), "object"), "chat.completion.chunk") << frames.payloads.back();
  EXPECT_EQ(attempt_statuses(last.get()), (std::vector<int64_t>{429, 200})) << frames.payloads.back();
}

TEST_F(RetriesTest, AFailingRowFallsBackToTheNextWithItsOwnModelAndNoBorrowedKey) {
  if (IsSkipped() || HasFatalFailure()) return;
  ProviderReply down = failing(503);
  down.times = 0;
  ASSERT_TRUE(fakes_->script(k_openai, down));
  const uint64_t openai_before = ledger_requests("openai");
  const uint64_t local_before = ledger_requests("llmstudio");

  auto client = send(chat("openai", R"(,"token":"sk-openai","retries":1,"fallback":["llmstudio/local-x"])"));
  e2e::FrameStream frames = e2e::read_frame_stream(client->fd(), 20s);
  ASSERT_EQ(frames.payloads.size(), 1u);
  Json last = parse(frames.payloads.back());
  ASSERT_TRUE(last) << frames.payloads.back();
  EXPECT_EQ(text_at(last.get(), "content"), "echo hi");
  json_object* divavo = at(last.get(), "divavo");
  EXPECT_EQ(text_at(divavo, "provider"), "llmstudio");
  EXPECT_EQ(text_at(divavo, "model"), "local-x");
  EXPECT_EQ(attempt_statuses(last.get()), (std::vector<int64_t>{503, 503, 200}));

  auto received = fakes_->requests();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].header("authorization").value_or(""), "Bearer sk-openai");
  EXPECT_EQ(received[2].port, 1234);
  Json body = parse(received[2].body);
  ASSERT_TRUE(body) << received[2].body;
  EXPECT_EQ(text_at(body.get(), "model"), "local-x");
  EXPECT_EQ(at(body.get(), "retries"), nullptr) << "the daemon's own members reach no provider";
  EXPECT_EQ(at(body.get(), "fallback"), nullptr);
  EXPECT_FALSE(received[2].header("authorization")) << "one row's key is never sent to another";

  EXPECT_EQ(ledger_requests("openai") - openai_before, 2u);
  EXPECT_EQ(ledger_requests("llmstudio") - local_before, 1u);
  // The usage by model counts each attempt for its row and model, the failed ones as errors.
  usage_tool::by_model_contents by_model = usage_tool::by_model_read_file(home_.vaska_dir() + "/usage-by-model.dat");
  ASSERT_EQ(by_model.status, usage_tool::by_model_status::ok) << by_model.message;
  std::vector<std::string> counted;
  for (const usage_tool::model_day_row& r : by_model.rows)
    counted.push_back(r.provider + "/" + r.model + " " + std::to_string(r.requests) + " " + std::to_string(r.errors));
  std::sort(counted.begin(), counted.end());
  EXPECT_EQ(counted, (std::vector<std::string>{"llmstudio/local-x 1 0",
                                               "openai/gpt-5.2 2 2"}));
  auto lines = e2e::journal::wait_for_lines(*daemon_, 1);
  ASSERT_EQ(lines.size(), 1u);
  Json line = parse(lines.back());
  EXPECT_EQ(text_at(line.get(), "provider"), "llmstudio") << lines.back();
  EXPECT_EQ(text_at(at(line.get(), "divavo"), "model"), "local-x") << lines.back();
}

TEST_F(RetriesTest, AClientThatLeavesDuringTheWaitReachesNoProviderAgain) {
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(fakes_->script(k_openai, failing(429, {{"Retry-After", "2"}})));
  {
    auto leaving = send(chat("openai", R"(,"retries":1,"fallback":["llmstudio"])"));
    ASSERT_EQ(fakes_->wait_for_requests(1, 10s).size(), 1u);
    std::this_thread::sleep_for(200ms);  // the answer is in: the daemon waits out the Retry-After
  }  // the client hangs up
  // Another client meanwhile is served at once: the wait holds up nobody.
  const auto start = Clock::now();
  auto other = send(chat("openai", ""));
  e2e::FrameStream frames = e2e::read_frame_stream(other->fd(), 10s);
  ASSERT_EQ(frames.payloads.size(), 1u);
  EXPECT_LT(Clock::now() - start, 1500ms);
  std::this_thread::sleep_for(2500ms);
  auto received = fakes_->requests();
  EXPECT_EQ(received.size(), 2u) << "only the first attempt and the other client's chat";
  for (const auto& r : received) EXPECT_NE(r.port, 1234);
}

TEST_F(RetriesTest, MalformedMembersAreRefusedBeforeAnythingIsSent) {
  if (IsSkipped() || HasFatalFailure()) return;
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {chat("openai", R"(,"retries":6)"), R"({"error":"\"retries\" is a whole number from 0 to 5","status_code":400})"},
      {chat("openai", R"(,"fallback":["riradud/x"])"),
       R"({"error":"\"fallback\" entry \"riradud/x\" names no provider that answers full-mode chats","status_code":400})"},
  };
  for (const Case& c : cases) {
    auto client = send(c.request);
    e2e::FrameStream frames = e2e::read_frame_stream(client->fd(), 10s);
    ASSERT_EQ(frames.payloads.size(), 1u);
    EXPECT_EQ(frames.payloads[0], c.reply);
  }
  // In the request's own format.
  auto client = send(chat("openai", R"(,"format":"openai","model":"gpt-x","fallback":[{"model":"y"}])"));
  e2e::FrameStream frames = e2e::read_frame_stream(client->fd(), 10s);
  ASSERT_EQ(frames.payloads.size(), 1u);
  Json reply = parse(frames.payloads[0]);
  ASSERT_TRUE(reply) << frames.payloads[0];
  EXPECT_NE(text_at(at(reply.get(), "error"), "message").find("\"provider\""), std::string::npos) << frames.payloads[0];
  EXPECT_TRUE(fakes_->requests().empty());
}

}  // namespace
