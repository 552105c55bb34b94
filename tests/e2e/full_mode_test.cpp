// End-to-end tests of the full reply ("reply": "full"): the real daemon
// against fake providers that answer whole or stream server-sent events as
// OpenAI-compatible servers and Anthropic do, over HTTPS (HTTP/2) and plain
// HTTP/1.1. A streamed answer arrives as many frames on one connection.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_providers.h"
#include "harness.h"
#include "journal_lines.h"
#include "ledger_file.h"
#include "provider_fixture.h"

namespace {

using namespace std::chrono_literals;
using e2e::ProviderMatch;
using e2e::ProviderReply;
using Json = std::shared_ptr<json_object>;

Json parse(const std::string& text) { return e2e::journal::parse(text); }

json_object* at(json_object* obj, const char* name) { return e2e::journal::member(obj, name); }

std::string text_at(json_object* obj, const char* name) {
  json_object* value = at(obj, name);
  return json_object_is_type(value, json_type_string) ? json_object_get_string(value) : "";
}

int64_t int_at(json_object* obj, const char* name) { return json_object_get_int64(at(obj, name)); }

// Every frame the daemon sends on one connection until it closes it.
using Frames = e2e::FrameStream;

Frames read_frames(int fd, e2e::ms timeout = 20s) { return e2e::read_frame_stream(fd, timeout); }

// A provider row as the fakes see it.
struct Row {
  const char* name;
  const char* host;
  int port;
  const char* path;
  bool anthropic;
};
constexpr Row k_openai{"openai", "api.openai.com", 443, "/v1/chat/completions", false};      // HTTP/2
constexpr Row k_lmstudio{"llmstudio", "127.0.0.1", 1234, "/v1/chat/completions", false};    // HTTP/1.1
constexpr Row k_ollama{"ollama", "127.0.0.1", 11434, "/v1/chat/completions", false};        // HTTP/1.1
constexpr Row k_anthropic{"anthropic", "api.anthropic.com", 443, "/v1/messages", true};     // HTTP/2

ProviderMatch match_of(const Row& row) { return ProviderMatch{row.host, row.port, row.path, "POST"}; }

// OpenAI-compatible chunks.
std::string chunk(const std::string& choice_json) {
  return "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"model\":\"fake-model\",\"choices\":[" +
         choice_json + "]}\n\n";
}
std::string text_chunk(const std::string& text) {
  return chunk("{\"index\":0,\"delta\":{\"content\":\"" + text + "\"},\"finish_reason\":null}");
}
std::string finish_chunk(const std::string& reason) {
  return chunk("{\"index\":0,\"delta\":{},\"finish_reason\":\"" + reason + "\"}");
}
const std::string k_usage_chunk =
    "data: {\"id\":\"c1\",\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":5,"
    "\"prompt_tokens_details\":{\"cached_tokens\":2}}}\n\n";
const std::string k_done = "data: [DONE]\n\n";

// Anthropic events.
std::string event(const std::string& name, const std::string& data) {
  return "event: " + name + "\ndata: " + data + "\n\n";
}
const std::string k_message_start = event(
    "message_start",
    R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-fake","content":[],"usage":{"input_tokens":10,"cache_read_input_tokens":4,"output_tokens":1}}})");
std::string block_start_text(int index) {
  return event("content_block_start", R"({"type":"content_block_start","index":)" + std::to_string(index) +
                                          R"(,"content_block":{"type":"text","text":""}})");
}
std::string text_delta(int index, const std::string& text) {
  return event("content_block_delta", R"({"type":"content_block_delta","index":)" + std::to_string(index) +
                                          R"(,"delta":{"type":"text_delta","text":")" + text + "\"}}");
}
std::string block_start_tool(int index, const std::string& id, const std::string& name) {
  return event("content_block_start", R"({"type":"content_block_start","index":)" + std::to_string(index) +
                                          R"(,"content_block":{"type":"tool_use","id":")" + id + R"(","name":")" +
                                          name + R"(","input":{}}})");
}
std::string json_delta(int index, const std::string& partial) {
  return event("content_block_delta", R"({"type":"content_block_delta","index":)" + std::to_string(index) +
                                          R"(,"delta":{"type":"input_json_delta","partial_json":)" + partial + "}}");
}
std::string block_stop(int index) {
  return event("content_block_stop", R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}");
}
std::string message_delta(const std::string& reason) {
  return event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":")" + reason +
                                    R"("},"usage":{"output_tokens":6}})");
}
const std::string k_ping = event("ping", R"({"type":"ping"})");
const std::string k_message_stop = event("message_stop", R"({"type":"message_stop"})");

struct ExpectedCall {
  std::string id, name, arguments;
};

struct StreamCase {
  const char* label;
  Row row;
  std::vector<std::string> events;
  // What the frames say: the text, the calls, and the last frame.
  std::string text;
  size_t delta_frames;  // the text comes in this many frames
  std::vector<ExpectedCall> calls;
  std::string finish_reason;  // empty: the last frame is an error
  int64_t token_in = 0, token_out = 0;
  std::string error_part;  // the error frame's text holds it
  int64_t status_code = 0;
};

std::vector<StreamCase> stream_cases() {
  const std::string call_a_start =
      chunk(R"({"index":0,"delta":{"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"get_weather","arguments":""}}]},"finish_reason":null})");
  const std::string call_b_start =
      chunk(R"({"index":0,"delta":{"tool_calls":[{"index":1,"id":"call_b","type":"function","function":{"name":"get_time","arguments":""}}]},"finish_reason":null})");
  auto call_args = [](int index, const std::string& fragment) {
    return chunk(R"({"index":0,"delta":{"content":"","tool_calls":[{"index":)" + std::to_string(index) +
                 R"(,"function":{"arguments":)" + fragment + "}}]},\"finish_reason\":null}");
  };
  return {
      {"openai_text_http2", k_openai,
       {text_chunk("Hel"), ": keep-alive\n\n", text_chunk("lo, "), text_chunk("world"), finish_chunk("stop"),
        k_usage_chunk, k_done},
       "Hello, world", 3, {}, "stop", 12, 5, "", 0},
      // The same events cut at arbitrary bytes, with \r\n line ends, over HTTP/1.1.
      {"openai_text_split_http1", k_lmstudio,
       {"data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"Gr\"}}]}\r",
        "\n\r\ndata: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"\xC3", "\xBC\xC3\x9F", "e\"}}]}\r\n\r\n",
        finish_chunk("length"), k_usage_chunk, k_done},
       "Gr\xC3\xBC\xC3\x9F" "e", 2, {}, "length", 12, 5, "", 0},
      {"openai_one_tool_call", k_openai,
       {call_a_start, call_args(0, R"("{\"city\":")"), call_args(0, R"("\"Paris\"}")"), finish_chunk("tool_calls"),
        k_usage_chunk, k_done},
       "", 0, {{"call_a", "get_weather", R"({"city":"Paris"})"}}, "tool_calls", 12, 5, "", 0},
      {"openai_parallel_tool_calls_http1", k_ollama,
       {call_a_start, call_b_start, call_args(0, R"("{\"city\":")"), call_args(1, R"("{\"tz\":\"UTC\"}")"),
        call_args(0, R"("\"Oslo\"}")"), finish_chunk("tool_calls"), k_usage_chunk, k_done},
       "", 0,
       {{"call_a", "get_weather", R"({"city":"Oslo"})"}, {"call_b", "get_time", R"({"tz":"UTC"})"}},
       "tool_calls", 12, 5, "", 0},
      {"openai_cut_without_done", k_openai, {text_chunk("Hel"), text_chunk("lo")}, "Hello", 2, {}, "", 0, 0,
       "Provider error: ", 200},
      {"openai_error_event", k_lmstudio,
       {text_chunk("Hel"), "data: {\"error\":{\"message\":\"model overloaded\",\"code\":503}}\n\n"}, "Hel", 1, {}, "",
       0, 0, "Provider error: model overloaded", 503},
      {"anthropic_text", k_anthropic,
       {k_message_start, block_start_text(0), k_ping, text_delta(0, "Bon"), text_delta(0, "jour"), block_stop(0),
        message_delta("end_turn"), k_message_stop},
       "Bonjour", 2, {}, "stop", 14, 6, "", 0},
      {"anthropic_text_then_two_tools", k_anthropic,
       {k_message_start, block_start_text(0), text_delta(0, "Let me look."), block_stop(0),
        block_start_tool(1, "toolu_1", "get_weather"), json_delta(1, R"("")"), json_delta(1, R"("{\"city\":")"),
        json_delta(1, R"("\"Rome\"}")"), block_stop(1), block_start_tool(2, "toolu_2", "get_time"),
        json_delta(2, R"("{}")"), block_stop(2), message_delta("tool_use"), k_message_stop},
       "Let me look.", 1,
       {{"toolu_1", "get_weather", R"({"city":"Rome"})"}, {"toolu_2", "get_time", "{}"}}, "tool_calls", 14, 6, "", 0},
      {"anthropic_cut_without_message_stop", k_anthropic,
       {k_message_start, block_start_text(0), text_delta(0, "Bon"), text_delta(0, "jour")}, "Bonjour", 2, {}, "", 0,
       0, "Provider error: ", 200},
      {"anthropic_error_event", k_anthropic,
       {k_message_start, block_start_text(0), text_delta(0, "Bon"),
        event("error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})")},
       "Bon", 1, {}, "", 0, 0, "Provider error: Overloaded", 529},
  };
}

class FullModeTest : public e2e::ProviderFixture {
 protected:
  void SetUp() override {
    ProviderFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    start_fakes();
    if (HasFatalFailure()) return;
    start_daemon_with({"--log"});
  }

  std::string ledger() { return e2e::ledger::read_file(home_.usage_file()).value_or(""); }
};

std::string streamed_request(const Row& row, const std::string& text = "hi") {
  return std::string(R"({"provider":")") + row.name + R"(","reply":"full","stream":true,"messages":[{"role":"user","content":")" +
         text + "\"}]}";
}

// The frames of a streamed answer: text deltas and tool-call frames, then
// exactly one last frame (the full reply or an error).
void check_stream(const StreamCase& c, const Frames& frames) {
  ASSERT_FALSE(frames.payloads.empty());
  EXPECT_TRUE(frames.closed) << "the connection stays open after the last frame";
  std::string deltas;
  size_t delta_frames = 0;
  std::vector<ExpectedCall> calls;
  for (size_t i = 0; i + 1 < frames.payloads.size(); ++i) {
    Json frame = parse(frames.payloads[i]);
    ASSERT_TRUE(frame) << frames.payloads[i];
    const auto names = e2e::journal::member_names(frame.get());
    ASSERT_EQ(names.size(), 1u) << frames.payloads[i];
    if (names[0] == "delta") {
      deltas += text_at(frame.get(), "delta");
      ++delta_frames;
      continue;
    }
    ASSERT_EQ(names[0], "tool_call") << frames.payloads[i];
    json_object* call = at(frame.get(), "tool_call");
    const size_t index = static_cast<size_t>(int_at(call, "index"));
    if (index == calls.size()) {
      // A call's first frame names it; later ones carry only fragments.
      calls.push_back({text_at(call, "id"), text_at(call, "name"), ""});
    } else {
      ASSERT_LT(index, calls.size());
      EXPECT_EQ(at(call, "id"), nullptr) << frames.payloads[i];
      EXPECT_EQ(at(call, "name"), nullptr) << frames.payloads[i];
    }
    calls[index].arguments += text_at(call, "arguments");
  }
  EXPECT_EQ(deltas, c.text);
  EXPECT_EQ(delta_frames, c.delta_frames) << "each text event makes its own frame";
  ASSERT_EQ(calls.size(), c.calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].id, c.calls[i].id);
    EXPECT_EQ(calls[i].name, c.calls[i].name);
    EXPECT_EQ(calls[i].arguments, c.calls[i].arguments);
  }

  Json last = parse(frames.payloads.back());
  ASSERT_TRUE(last) << frames.payloads.back();
  if (c.finish_reason.empty()) {
    EXPECT_EQ(at(last.get(), "finish_reason"), nullptr) << "a cut stream is never an answer";
    EXPECT_NE(text_at(last.get(), "error").find(c.error_part), std::string::npos) << frames.payloads.back();
    EXPECT_EQ(int_at(last.get(), "status_code"), c.status_code) << frames.payloads.back();
    return;
  }
  EXPECT_EQ(text_at(last.get(), "finish_reason"), c.finish_reason);
  if (c.text.empty()) {
    EXPECT_TRUE(json_object_is_type(at(last.get(), "content"), json_type_null)) << frames.payloads.back();
  } else {
    EXPECT_EQ(text_at(last.get(), "content"), c.text);
  }
  json_object* tool_calls = at(last.get(), "tool_calls");
  ASSERT_EQ(tool_calls == nullptr, c.calls.empty()) << frames.payloads.back();
  for (size_t i = 0; i < c.calls.size(); ++i) {
    json_object* call = json_object_array_get_idx(tool_calls, i);
    EXPECT_EQ(text_at(call, "id"), c.calls[i].id);
    EXPECT_EQ(text_at(at(call, "function"), "arguments"), c.calls[i].arguments);
  }
  json_object* usage = at(last.get(), "usage");
  EXPECT_EQ(int_at(usage, "token_in"), c.token_in) << frames.payloads.back();
  EXPECT_EQ(int_at(usage, "token_out"), c.token_out) << frames.payloads.back();
}

TEST_F(FullModeTest, StreamedAnswersArriveAsFramesThenTheFullReply) {
  if (IsSkipped() || HasFatalFailure()) return;
  size_t journal_lines = 0;
  for (const StreamCase& c : stream_cases()) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(fakes_->reset());
    ProviderReply reply;
    reply.stream = ProviderReply::Stream{c.events};
    reply.stream->gap_ms = 5;  // each event in its own read, so each makes its own frames
    ASSERT_TRUE(fakes_->script(match_of(c.row), reply));
    const std::string before = ledger();

    auto client = send(streamed_request(c.row));
    check_stream(c, read_frames(client->fd()));

    // The provider was asked to stream, without the daemon's own members.
    auto received = fakes_->requests();
    ASSERT_EQ(received.size(), 1u);
    Json body = parse(received[0].body);
    ASSERT_TRUE(body) << received[0].body;
    EXPECT_TRUE(json_object_get_boolean(at(body.get(), "stream")));
    EXPECT_EQ(at(body.get(), "reply"), nullptr);
    EXPECT_EQ(at(body.get(), "provider"), nullptr);
    if (!c.row.anthropic) {
      EXPECT_TRUE(json_object_get_boolean(at(at(body.get(), "stream_options"), "include_usage"))) << received[0].body;
    }

    // The ledger counts the full reply's tokens (Anthropic's cached input included).
    auto after_record = e2e::ledger::find(ledger(), c.row.name);
    ASSERT_TRUE(after_record);
    auto before_record = e2e::ledger::find(before, c.row.name);
    const uint64_t in_before = before_record ? before_record->tokens_in : 0;
    const uint64_t out_before = before_record ? before_record->tokens_out : 0;
    EXPECT_EQ(after_record->tokens_in - in_before, static_cast<uint64_t>(c.token_in));
    EXPECT_EQ(after_record->tokens_out - out_before, static_cast<uint64_t>(c.token_out));

    // One journal line per chat, with the whole content as its response.
    auto lines = e2e::journal::wait_for_lines(*daemon_, ++journal_lines);
    ASSERT_EQ(lines.size(), journal_lines);
    Json line = parse(lines.back());
    if (!c.finish_reason.empty()) {
      EXPECT_EQ(text_at(line.get(), "response"), c.text) << lines.back();
    }
  }
}

// An HTTP date `seconds_ahead` from now, as Retry-After may give it.
std::string http_date_in(int seconds_ahead) {
  const time_t when = time(nullptr) + seconds_ahead;
  tm parts{};
  gmtime_r(&when, &parts);
  char text[64];
  strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

TEST_F(FullModeTest, ProviderErrorStatusCarriesItsCodeAndRetryAfter) {
  if (IsSkipped() || HasFatalFailure()) return;
  // Retry-After in seconds, or as an HTTP date: the seconds until then (a
  // second may pass between the fake's clock and the daemon's).
  struct Form {
    std::string header;
    int64_t least, most;
  };
  const Form forms[] = {{"7", 7, 7}, {http_date_in(90), 88, 90}, {http_date_in(-60), 0, 0}};
  for (const Row& row : {k_openai, k_lmstudio, k_anthropic}) {
    for (bool streamed : {false, true}) {
      for (const Form& form : forms) {
        SCOPED_TRACE(std::string(row.name) + (streamed ? " streamed " : " whole ") + form.header);
        ASSERT_TRUE(fakes_->reset());
        ProviderReply reply;
        reply.status = 429;
        reply.body = R"({"error":{"type":"rate_limit_error","message":"Slow down"}})";
        reply.headers = {{"Retry-After", form.header}};
        ASSERT_TRUE(fakes_->script(match_of(row), reply));
        std::string request = std::string(R"({"provider":")") + row.name +
                              R"(","reply":"full","messages":[{"role":"user","content":"hi"}])" +
                              (streamed ? R"(,"stream":true})" : "}");
        auto client = send(request);
        Frames frames = read_frames(client->fd());
        ASSERT_EQ(frames.payloads.size(), 1u);
        const std::string& frame = frames.payloads[0];
        const std::string prefix = R"({"error":"Provider error: Slow down","status_code":429,"retry_after":)";
        ASSERT_TRUE(frame.starts_with(prefix) && frame.ends_with("}")) << frame;
        const int64_t seconds = std::stoll(frame.substr(prefix.size()));
        EXPECT_GE(seconds, form.least) << frame;
        EXPECT_LE(seconds, form.most) << frame;
      }
    }
  }
}

TEST_F(FullModeTest, BrokenTransfersKeepTodaysTextWithStatusZero) {
  if (IsSkipped() || HasFatalFailure()) return;
  struct Case {
    const char* label;
    ProviderReply reply;
    bool streamed;
  };
  ProviderReply hang_up;
  hang_up.hang_up = true;
  ProviderReply reset_mid_stream;
  reset_mid_stream.stream = ProviderReply::Stream{{text_chunk("Hel"), text_chunk("lo")}};
  reset_mid_stream.stream->reset_at_end = true;
  for (const Case& c : {Case{"hang-up, whole", hang_up, false}, Case{"hang-up, streamed", hang_up, true},
                        Case{"reset mid-stream", reset_mid_stream, true}}) {
    for (const Row& row : {k_openai, k_lmstudio}) {
      SCOPED_TRACE(std::string(c.label) + " " + row.name);
      ASSERT_TRUE(fakes_->reset());
      ASSERT_TRUE(fakes_->script(match_of(row), c.reply));
      std::string request = std::string(R"({"provider":")") + row.name +
                            R"(","reply":"full","messages":[{"role":"user","content":"hi"}])" +
                            (c.streamed ? R"(,"stream":true})" : "}");
      auto client = send(request);
      Frames frames = read_frames(client->fd());
      ASSERT_FALSE(frames.payloads.empty());
      Json last = parse(frames.payloads.back());
      ASSERT_TRUE(last) << frames.payloads.back();
      EXPECT_EQ(e2e::journal::member_names(last.get()), (std::vector<std::string>{"error", "status_code"}));
      EXPECT_EQ(text_at(last.get(), "error").rfind("Provider error: ", 0), 0u) << frames.payloads.back();
      EXPECT_EQ(int_at(last.get(), "status_code"), 0);
    }
  }
}

TEST_F(FullModeTest, WholeRepliesInBothDialects) {
  if (IsSkipped() || HasFatalFailure()) return;
  struct Case {
    Row row;
    std::string answer;
    std::string expected;
  };
  const Case cases[] = {
      {k_openai,
       R"({"id":"x","model":"gpt-fake","choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":9,"completion_tokens":4}})",
       R"({"content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}],"finish_reason":"tool_calls","usage":{"token_in":9,"token_out":4},"model":"gpt-fake"})"},
      {k_lmstudio,
       R"({"model":"local","choices":[{"index":0,"message":{"role":"assistant","content":"hey"},"finish_reason":"length"}],"usage":{"prompt_tokens":3,"completion_tokens":2}})",
       R"({"content":"hey","finish_reason":"length","usage":{"token_in":3,"token_out":2},"model":"local"})"},
      {k_anthropic,
       R"({"id":"msg","type":"message","role":"assistant","model":"claude-fake","content":[{"type":"text","text":"Hi"},{"type":"tool_use","id":"toolu_9","name":"g","input":{"b":2}}],"stop_reason":"tool_use","usage":{"input_tokens":5,"cache_read_input_tokens":3,"output_tokens":8}})",
       R"({"content":"Hi","tool_calls":[{"id":"toolu_9","type":"function","function":{"name":"g","arguments":"{\"b\":2}"}}],"finish_reason":"tool_calls","usage":{"token_in":8,"token_out":8,"token_cached":3},"model":"claude-fake"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row.name);
    ASSERT_TRUE(fakes_->reset());
    ProviderReply reply;
    reply.body = c.answer;
    ASSERT_TRUE(fakes_->script(match_of(c.row), reply));
    auto answer = ask(std::string(R"({"provider":")") + c.row.name +
                      R"(","reply":"full","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"hi"}]})");
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, c.expected);

    auto received = fakes_->requests();
    ASSERT_EQ(received.size(), 1u);
    Json body = parse(received[0].body);
    ASSERT_TRUE(body);
    EXPECT_EQ(at(body.get(), "reply"), nullptr);
    EXPECT_EQ(at(body.get(), "stream"), nullptr);
    if (c.row.anthropic) {
      // The system prompt reaches Anthropic's top-level system, not its messages.
      EXPECT_EQ(text_at(body.get(), "system"), "Be brief.") << received[0].body;
      EXPECT_EQ(json_object_array_length(at(body.get(), "messages")), 1u) << received[0].body;
    }
  }
  auto record = e2e::ledger::find(ledger(), "anthropic");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->tokens_in, 8u);  // the cached input counts, as it is billed
  EXPECT_EQ(record->tokens_out, 8u);
}

// A provider that reasons: its thinking text reaches the client as
// {"reasoning"} frames and the full reply's "reasoning" member, right after
// "content"; the journal keeps only the answer's text.
TEST_F(FullModeTest, ReasoningReachesTheClientButNotTheJournal) {
  if (IsSkipped() || HasFatalFailure()) return;
  auto thinking_event = [](const std::string& type, const std::string& rest) {
    return event(type, R"({"type":")" + type + R"(","index":0,)" + rest + "}");
  };
  struct Case {
    const char* label;
    Row row;
    std::string body;                 // a whole answer, or empty
    std::vector<std::string> events;  // else a stream
    std::vector<std::string> frames;  // exactly these, the full reply last
  };
  const std::string openai_reply =
      R"({"content":"Hi","reasoning":"Think \"twice\".","finish_reason":"stop","usage":{"token_in":12,"token_out":5,"token_cached":2},"model":"fake-model"})";
  const std::string anthropic_reply =
      R"({"content":"Hi","reasoning":"Think \"twice\".","finish_reason":"stop","usage":{"token_in":14,"token_out":6,"token_cached":4},"model":"claude-fake"})";
  const Case cases[] = {
      {"OpenAI-compatible over HTTP/1.1, whole", k_lmstudio,
       R"({"model":"fake-model","choices":[{"index":0,"message":{"role":"assistant","content":"Hi","reasoning_content":"Think \"twice\"."},"finish_reason":"stop"}],)"
       R"("usage":{"prompt_tokens":12,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":2}}})",
       {}, {openai_reply}},
      // OpenRouter's "reasoning" beside reasoning_content is the same text: counted once.
      {"OpenAI-compatible over HTTP/1.1, streamed", k_lmstudio, "",
       {chunk(R"({"index":0,"delta":{"role":"assistant","reasoning_content":"Think "},"finish_reason":null})"),
        chunk(R"({"index":0,"delta":{"reasoning_content":"\"twice\".","reasoning":"\"twice\"."},"finish_reason":null})"),
        text_chunk("Hi"), finish_chunk("stop"), k_usage_chunk, k_done},
       {R"({"reasoning":"Think "})", R"({"reasoning":"\"twice\"."})", R"({"delta":"Hi"})", openai_reply}},
      {"Anthropic, whole", k_anthropic,
       R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-fake","content":[{"type":"thinking","thinking":"Think ","signature":"sig1"},)"
       R"({"type":"redacted_thinking","data":"opaque"},{"type":"thinking","thinking":"\"twice\".","signature":"sig2"},{"type":"text","text":"Hi"}],)"
       R"("stop_reason":"end_turn","usage":{"input_tokens":10,"cache_read_input_tokens":4,"output_tokens":6}})",
       {}, {anthropic_reply}},
      {"Anthropic, streamed", k_anthropic, "",
       {k_message_start, thinking_event("content_block_start", R"("content_block":{"type":"thinking","thinking":"","signature":""})"),
        thinking_event("content_block_delta", R"("delta":{"type":"thinking_delta","thinking":"Think "})"),
        thinking_event("content_block_delta", R"("delta":{"type":"thinking_delta","thinking":"\"twice\"."})"),
        thinking_event("content_block_delta", R"("delta":{"type":"signature_delta","signature":"sig/+=="})"),
        block_stop(0), block_start_text(1), text_delta(1, "Hi"), block_stop(1), message_delta("end_turn"),
        k_message_stop},
       {R"({"reasoning":"Think "})", R"({"reasoning":"\"twice\"."})", R"({"delta":"Hi"})", anthropic_reply}},
  };
  size_t journal_lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(fakes_->reset());
    ProviderReply reply;
    if (c.events.empty()) {
      reply.body = c.body;
    } else {
      reply.stream = ProviderReply::Stream{c.events};
      reply.stream->gap_ms = 2;
    }
    ASSERT_TRUE(fakes_->script(match_of(c.row), reply));
    if (c.events.empty()) {
      auto answer = ask(std::string(R"({"provider":")") + c.row.name +
                        R"(","reply":"full","messages":[{"role":"user","content":"hi"}]})");
      ASSERT_TRUE(answer);
      EXPECT_EQ(std::vector<std::string>{*answer}, c.frames);
    } else {
      auto client = send(streamed_request(c.row));
      EXPECT_EQ(read_frames(client->fd()).payloads, c.frames);
    }
    auto lines = e2e::journal::wait_for_lines(*daemon_, ++journal_lines);
    ASSERT_EQ(lines.size(), journal_lines);
    Json line = parse(lines.back());
    EXPECT_EQ(text_at(line.get(), "response"), "Hi") << lines.back();
    EXPECT_EQ(lines.back().find("twice"), std::string::npos) << "reasoning is not journalled: " << lines.back();
  }
}

// A client that leaves mid-stream ends the transfer at once: over HTTP/2 the
// provider sees its stream reset, over HTTP/1.1 its connection closed.
TEST_F(FullModeTest, HangUpMidStreamAbandonsTheTransfer) {
  if (IsSkipped() || HasFatalFailure()) return;
  for (const Row& row : {k_openai, k_lmstudio}) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(fakes_->reset());
    ProviderReply reply;
    reply.stream = ProviderReply::Stream{{text_chunk("first")}};
    reply.stream->hold = true;
    ASSERT_TRUE(fakes_->script(match_of(row), reply));
    auto client = send(streamed_request(row));
    Frames first = read_frames(client->fd(), 1s);
    ASSERT_EQ(first.payloads.size(), 1u);
    EXPECT_EQ(first.payloads[0], R"({"delta":"first"})");
    if (row.port == 443) {
      auto census = fakes_->http2_census();
      ASSERT_TRUE(census);
      EXPECT_EQ(census->open_streams, 1);
    }
    ASSERT_EQ(fakes_->open_exchanges(), 1);
    client->close();
    if (row.port == 443) {
      EXPECT_TRUE(e2e::wait_until(
          [&] {
            auto census = fakes_->http2_census();
            return census && census->open_streams == 0;
          },
          3s))
          << "the HTTP/2 stream was not reset";
    }
    // The fake counts an exchange open until its stream or connection closes.
    EXPECT_TRUE(e2e::wait_until([&] { return fakes_->open_exchanges() == 0; }, 3s));
  }
  // The daemon still answers.
  auto answer = ask(R"({"provider":"openai","messages":[{"role":"user","content":"still"}]})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, R"({"content":"echo still"})");
}

// The frames up to a stream's last one (the full reply or the error), as a
// client that stops there reads them.
std::vector<std::string> read_until_last_frame(int fd, e2e::ms timeout = 20s) {
  return e2e::read_frame_stream(fd, timeout, [](const std::string& payload) {
           Json frame = parse(payload);
           return at(frame.get(), "finish_reason") != nullptr || at(frame.get(), "error") != nullptr;
         }).payloads;
}

// A finished answer is counted and journalled whatever the client does next
// or the transfer does after it. Clients that close at the last frame (as
// divavo-client and the bridge do) leave before the provider's end of the
// body has come, 0, 2 or 50 ms after its last event; a provider that resets
// the stream after its last event fails the transfer of an answer the client
// has whole.
TEST_F(FullModeTest, EveryFinishedStreamIsCountedAndJournalled) {
  if (IsSkipped() || HasFatalFailure()) return;
  struct Case {
    const char* label;
    int end_delay_ms;
    bool reset_at_end;
    bool close_at_last_frame;
  };
  const Case cases[] = {
      {"end 0 ms after, client closes", 0, false, true},
      {"end 2 ms after, client closes", 2, false, true},
      {"end 50 ms after, client closes", 50, false, true},
      {"reset after the last event, client reads on", -1, true, false},
  };
  constexpr int k_chats = 8;
  size_t journal_lines = 0;
  for (const Row& row : {k_openai, k_lmstudio}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(row.name) + ": " + c.label);
      ASSERT_TRUE(fakes_->reset());
      ProviderReply reply;
      reply.stream = ProviderReply::Stream{{text_chunk("Hel"), text_chunk("lo"), finish_chunk("stop"), k_usage_chunk, k_done}};
      reply.stream->end_delay_ms = c.end_delay_ms;
      reply.stream->reset_at_end = c.reset_at_end;
      // A reset at once would overtake the last events, still unsent.
      if (c.reset_at_end) reply.stream->gap_ms = 20;
      ASSERT_TRUE(fakes_->script(match_of(row), reply));
      const auto before = e2e::ledger::find(ledger(), row.name).value_or(e2e::ledger::Record{});

      std::vector<std::thread> clients;
      std::vector<std::string> last(k_chats);
      for (int i = 0; i < k_chats; ++i)
        clients.emplace_back([&, i] {
          auto client = send(streamed_request(row));
          if (c.close_at_last_frame) {
            auto frames = read_until_last_frame(client->fd());
            if (!frames.empty()) last[i] = frames.back();
          } else {
            Frames frames = read_frames(client->fd());
            if (!frames.payloads.empty()) last[i] = frames.payloads.back();
          }
        });
      for (auto& t : clients) t.join();
      for (const std::string& frame : last) {
        Json parsed = parse(frame);
        ASSERT_TRUE(parsed) << frame;
        EXPECT_EQ(text_at(parsed.get(), "finish_reason"), "stop") << frame;
      }

      journal_lines += k_chats;
      auto lines = e2e::journal::wait_for_lines(*daemon_, journal_lines);
      ASSERT_EQ(lines.size(), journal_lines) << "chats answered but not journalled";
      for (size_t i = lines.size() - k_chats; i < lines.size(); ++i) {
        Json line = parse(lines[i]);
        EXPECT_EQ(text_at(line.get(), "response"), "Hello") << lines[i];
        EXPECT_EQ(int_at(at(line.get(), "usage"), "token_in"), 12) << lines[i];
      }
      const auto after = e2e::ledger::find(ledger(), row.name).value_or(e2e::ledger::Record{});
      EXPECT_EQ(after.requests - before.requests, static_cast<uint64_t>(k_chats)) << "chats answered but not counted";
      EXPECT_EQ(after.tokens_in - before.tokens_in, 12u * k_chats);
      EXPECT_EQ(after.tokens_out - before.tokens_out, 5u * k_chats);
    }
  }
}

// After a stream's last frame, answer or error, the client's connection ends
// (a reader waiting for end of file is not left hanging) and so does the
// transfer, though the provider keeps its stream open and would send on.
TEST_F(FullModeTest, LastFrameEndsTheConnectionAndTheTransfer) {
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string piece(1000, 'x');
  struct Case {
    const char* label;
    std::vector<std::string> events;
    int repeat_index;
    std::string last_member;
  };
  const Case cases[] = {
      {"answer", {text_chunk("Hel"), finish_chunk("stop"), k_usage_chunk, k_done}, -1, "finish_reason"},
      // 100 MB more after the error event, were it read.
      {"error event",
       {text_chunk("Hel"), "data: {\"error\":{\"message\":\"overloaded\",\"code\":503}}\n\n", text_chunk(piece)},
       2,
       "error"},
  };
  for (const Row& row : {k_lmstudio, k_openai}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(row.name) + ": " + c.label);
      ASSERT_TRUE(fakes_->reset());
      ProviderReply reply;
      reply.stream = ProviderReply::Stream{c.events};
      reply.stream->hold = true;
      reply.stream->repeat_index = c.repeat_index;
      reply.stream->repeat_count = 100000;
      ASSERT_TRUE(fakes_->script(match_of(row), reply));
      auto client = send(streamed_request(row));
      Frames frames = read_frames(client->fd(), 3s);
      EXPECT_TRUE(frames.closed) << "the connection stayed open after the last frame";
      ASSERT_FALSE(frames.payloads.empty());
      Json last = parse(frames.payloads.back());
      EXPECT_NE(at(last.get(), c.last_member.c_str()), nullptr) << frames.payloads.back();
      // The fake's HTTP/2 server, flow-blocked mid-flood, does not always
      // count a reset stream as closed: there only the client's end is checked.
      if (row.port == 443 && c.repeat_index >= 0) continue;
      if (row.port == 443) {
        EXPECT_TRUE(e2e::wait_until(
            [&] {
              auto census = fakes_->http2_census();
              return census && census->open_streams == 0;
            },
            3s))
            << "the HTTP/2 stream was not reset";
      }
      EXPECT_TRUE(e2e::wait_until([&] { return fakes_->open_exchanges() == 0; }, 3s))
          << "the transfer went on after the last frame";
    }
  }
}

// Kilobytes of the daemon's resident memory.
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A client that does not read holds the provider back instead of making the
// daemon buffer a 20 MB answer; once it reads, the whole answer arrives. The
// bound leaves room for a sanitized build's own overhead.
TEST_F(FullModeTest, SlowReaderPausesTheTransfer) {
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string piece(1000, 'x');
  constexpr int k_pieces = 20000;  // 20 MB of text
  for (const Row& row : {k_lmstudio, k_openai}) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(fakes_->reset());
    ProviderReply reply;
    reply.stream = ProviderReply::Stream{{text_chunk("start"), text_chunk(piece), finish_chunk("stop"),
                                          k_usage_chunk, k_done}};
    reply.stream->repeat_index = 1;
    reply.stream->repeat_count = k_pieces;
    // A first chat to the row sets up libcurl and TLS, which the growth must not count.
    ASSERT_TRUE(ask(std::string(R"({"provider":")") + row.name + R"(","messages":[]})"));
    ASSERT_TRUE(fakes_->script(match_of(row), reply));
    const long rss_before = rss_kib(daemon_->pid());
    auto client = send(streamed_request(row));
    // Not reading: the provider streams as fast as it may for a while.
    std::this_thread::sleep_for(1500ms);
    const long rss_held = rss_kib(daemon_->pid());
    EXPECT_LT(rss_held - rss_before, 10 * 1024) << "the daemon buffered what the client did not read";
    std::printf("resident growth while the client did not read: %ld KiB\n", rss_held - rss_before);

    // Over HTTPS a streamed answer is read at most 1 MiB a second.
    Frames frames = read_frames(client->fd(), 120s);
    ASSERT_FALSE(frames.payloads.empty());
    EXPECT_EQ(frames.payloads.size(), static_cast<size_t>(k_pieces) + 2);
    Json last = parse(frames.payloads.back());
    ASSERT_TRUE(last);
    EXPECT_EQ(text_at(last.get(), "finish_reason"), "stop");
    EXPECT_EQ(text_at(last.get(), "content").size(), 5 + piece.size() * k_pieces);
  }
}

// Reads `len` bytes from the blocking socket; false on its end or an error.
bool read_exactly(int fd, char* out, size_t len) {
  for (size_t have = 0; have < len;) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 10000) <= 0) return false;
    const ssize_t n = read(fd, out + have, len - have);
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  return true;
}

// A client that reads the first delta and then stops until the provider is
// held back: when it reads on, the transfer resumes, whichever write empties
// its queue (one after a libcurl call as well as one on the client's room).
TEST_F(FullModeTest, AReaderThatPausesAfterTheFirstDeltaGetsTheWholeAnswer) {
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string piece(4096, 'y');
  constexpr int k_pieces = 2560;  // 10 MiB of text, one write a piece
  ASSERT_TRUE(ask(R"({"provider":"llmstudio","messages":[]})"));
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(fakes_->reset());
    ProviderReply reply;
    reply.stream = ProviderReply::Stream{{text_chunk("start"), text_chunk(piece), finish_chunk("stop"),
                                          k_usage_chunk, k_done}};
    reply.stream->repeat_index = 1;
    reply.stream->repeat_count = k_pieces;
    ASSERT_TRUE(fakes_->script(match_of(k_lmstudio), reply));
    auto client = send(streamed_request(k_lmstudio));
    // Exactly the first frame: bytes read past it would be frames lost to the count.
    std::string first(4, '\0');
    ASSERT_TRUE(read_exactly(client->fd(), first.data(), 4));
    const auto* prefix = reinterpret_cast<const unsigned char*>(first.data());
    first.resize(4 + ((size_t{prefix[0]} << 24) | (size_t{prefix[1]} << 16) | (size_t{prefix[2]} << 8) | prefix[3]));
    ASSERT_TRUE(read_exactly(client->fd(), first.data() + 4, first.size() - 4));
    std::this_thread::sleep_for(1s);  // the provider is held back meanwhile
    Frames rest = read_frames(client->fd(), 30s);
    ASSERT_TRUE(rest.closed) << "the answer stopped after " << rest.payloads.size() << " more frames";
    EXPECT_EQ(rest.payloads.size(), static_cast<size_t>(k_pieces) + 1);
    Json last = parse(rest.payloads.back());
    ASSERT_TRUE(last);
    EXPECT_EQ(text_at(last.get(), "content").size(), 5 + piece.size() * k_pieces);
  }
}

// One large answer is enough for the daemon, once idle, to give the heap's
// pages back. The sanitizers' allocator keeps its own pages, so the test
// needs glibc's.
TEST_F(FullModeTest, HeapIsGivenBackOnceIdleAfterOneLargeAnswer) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator does not trim";
#endif
  if (IsSkipped() || HasFatalFailure()) return;
  // 20 MB of text is answered, all of it in the last frame too; 70 MB is
  // past the answer's size limit and ends with a small error frame, after
  // the daemon held most of it.
  ASSERT_TRUE(ask(R"({"provider":"llmstudio","messages":[]})"));
  for (const int pieces : {20000, 70000}) {
    SCOPED_TRACE(pieces);
    ASSERT_TRUE(fakes_->reset());
    ProviderReply reply;
    reply.stream = ProviderReply::Stream{{text_chunk("start"), text_chunk(std::string(1000, 'x')),
                                          finish_chunk("stop"), k_usage_chunk, k_done}};
    reply.stream->repeat_index = 1;
    reply.stream->repeat_count = pieces;
    ASSERT_TRUE(fakes_->script(match_of(k_lmstudio), reply));
    const long before_kib = rss_kib(daemon_->pid());
    auto client = send(streamed_request(k_lmstudio));
    Frames frames = read_frames(client->fd(), 60s);
    ASSERT_TRUE(frames.closed);
    const long after_kib = rss_kib(daemon_->pid());
    long idle_kib = after_kib;
    EXPECT_TRUE(e2e::wait_until(
        [&] {
          idle_kib = rss_kib(daemon_->pid());
          return idle_kib >= 0 && idle_kib < before_kib + 8 * 1024;
        },
        5s))
        << "resident KiB before the answer " << before_kib << ", right after it " << after_kib << ", idle " << idle_kib;
    std::printf("resident memory: %ld KiB before %d KB of text, %ld KiB right after it, %ld KiB once idle\n",
                before_kib, pieces, after_kib, idle_kib);
  }
}

// A provider that writes its events back to back hands the daemon many in
// one read: the frames they make may go out together, yet each comes once,
// in the provider's order, before the full reply.
TEST_F(FullModeTest, BurstOfEventsArrivesWholeAndInOrder) {
  if (IsSkipped() || HasFatalFailure()) return;
  constexpr int k_events = 300;
  for (const Row& row : {k_lmstudio, k_openai}) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(fakes_->reset());
    ProviderReply reply;
    reply.stream = ProviderReply::Stream{};
    std::string text;
    for (int i = 0; i < k_events; ++i) {
      reply.stream->events.push_back(text_chunk("<" + std::to_string(i) + ">"));
      text += "<" + std::to_string(i) + ">";
    }
    reply.stream->events.insert(reply.stream->events.end(), {finish_chunk("stop"), k_usage_chunk, k_done});
    ASSERT_TRUE(fakes_->script(match_of(row), reply));

    auto client = send(streamed_request(row));
    Frames frames = read_frames(client->fd());
    ASSERT_EQ(frames.payloads.size(), static_cast<size_t>(k_events) + 1);
    for (int i = 0; i < k_events; ++i)
      ASSERT_EQ(frames.payloads[static_cast<size_t>(i)], R"({"delta":"<)" + std::to_string(i) + R"(>"})");
    Json last = parse(frames.payloads.back());
    ASSERT_TRUE(last) << frames.payloads.back();
    EXPECT_EQ(text_at(last.get(), "content"), text);
    EXPECT_EQ(text_at(last.get(), "finish_reason"), "stop");
    EXPECT_TRUE(frames.closed);
  }
}

// One client streams while others ask plainly and in full: nobody waits for
// the stream, and the plain answer is as it always was.
TEST_F(FullModeTest, StreamingClientBesidePlainOnes) {
  if (IsSkipped() || HasFatalFailure()) return;
  ProviderReply slow;
  slow.stream = ProviderReply::Stream{{text_chunk("a"), text_chunk("b"), finish_chunk("stop"), k_done}};
  slow.stream->gap_ms = 400;
  ASSERT_TRUE(fakes_->script(match_of(k_lmstudio), slow));
  auto streaming = send(streamed_request(k_lmstudio));
  std::this_thread::sleep_for(100ms);

  const auto started = std::chrono::steady_clock::now();
  auto plain = ask(R"({"provider":"openai","messages":[{"role":"user","content":"plain"}]})");
  auto full = ask(R"({"provider":"openai","reply":"full","messages":[{"role":"user","content":"full"}]})");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, R"({"content":"echo plain"})");
  ASSERT_TRUE(full);
  Json reply = parse(*full);
  ASSERT_TRUE(reply) << *full;
  EXPECT_EQ(text_at(reply.get(), "content"), "echo full");
  EXPECT_EQ(text_at(reply.get(), "finish_reason"), "stop");
  EXPECT_LT(took, 1000ms) << "the plain clients waited for the stream";

  Frames frames = read_frames(streaming->fd());
  ASSERT_EQ(frames.payloads.size(), 3u);
  EXPECT_EQ(frames.payloads[0], R"({"delta":"a"})");
  EXPECT_EQ(frames.payloads[1], R"({"delta":"b"})");
}

}  // namespace

// The bytes a full-mode client that names no format gets, and the provider
// body and journal line of its chat, pinned exactly: whole and streamed,
// each dialect, calls whose first fragment brings arguments, a call whose
// input comes whole with its block, Ollama's own counts beside its usage,
// a whole answer where a stream was asked for, errors and a cut stream.
// The journal line is compared without its time, id, user and latency.
TEST_F(FullModeTest, FramesBodiesAndJournalLinesKeepTheirBytes) {
  if (IsSkipped() || HasFatalFailure()) return;
  struct Case {
    const char* label;
    Row row;
    std::string request;
    ProviderReply reply;
    std::string provider_body;
    std::vector<std::string> frames;
    std::string journal_line;
  };
  auto streamed = [](std::vector<std::string> events) {
    ProviderReply reply;
    reply.stream = ProviderReply::Stream{std::move(events)};
    reply.stream->gap_ms = 2;
    return reply;
  };
  auto whole = [](int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    ProviderReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers = std::move(headers);
    return reply;
  };
  const std::string tools =
      R"("tools":[{"type":"function","function":{"name":"get_weather","description":"Weather / now","parameters":{"type":"object","properties":{"city":{"type":"string"}}}}}])";
  const std::string ask_weather = R"("messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"weather in Oslo?"}])";
  const std::vector<Case> cases = {
      {"openai streamed: text, then two calls, the first fragment with its start", k_openai,
       R"({"provider":"openai","reply":"full","stream":true,"model":"gpt-x",)" + ask_weather + "," + tools + "}",
       streamed({text_chunk("Let me check."),
                 chunk(R"({"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"get_weather","arguments":"{\"ci"}}]}})"),
                 chunk(R"({"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"ty\":\"Oslo\"}"}}]}})"),
                 chunk(R"({"index":0,"delta":{"tool_calls":[{"index":1,"id":"call_b","type":"function","function":{"name":"get_weather","arguments":""}}]}})"),
                 chunk(R"({"index":0,"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{}"}}]}})"),
                 finish_chunk("tool_calls"), k_usage_chunk, k_done}),
       R"({"model":"gpt-x","stream":true,"messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"weather in Oslo?"}],"tools":[{"type":"function","function":{"name":"get_weather","description":"Weather \/ now","parameters":{"type":"object","properties":{"city":{"type":"string"}}}}}],"stream_options":{"include_usage":true}})",
       {R"({"delta":"Let me check."})",
        R"({"tool_call":{"index":0,"id":"call_a","name":"get_weather","arguments":"{\"ci"}})",
        R"({"tool_call":{"index":0,"arguments":"ty\":\"Oslo\"}"}})",
        R"({"tool_call":{"index":1,"id":"call_b","name":"get_weather","arguments":""}})",
        R"({"tool_call":{"index":1,"arguments":"{}"}})",
        R"({"content":"Let me check.","tool_calls":[{"id":"call_a","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}},{"id":"call_b","type":"function","function":{"name":"get_weather","arguments":"{}"}}],"finish_reason":"tool_calls","usage":{"token_in":12,"token_out":5,"token_cached":2},"model":"fake-model"})"},
       R"({ "provider": "openai", "model": "gpt-x", "prompt": "Be brief.\nweather in Oslo?", "response": "Let me check.", "tool_calls": [ { "id": "call_a", "name": "get_weather", "arguments": "{\"city\":\"Oslo\"}" }, { "id": "call_b", "name": "get_weather", "arguments": "{}" } ], "status_code": 200, "usage": { "token_in": 12, "token_out": 5 } })"},
      {"ollama streamed: its own counts over its usage", k_ollama,
       R"({"provider":"ollama","reply":"full","stream":true,"messages":[{"role":"user","content":"hi"}]})",
       streamed({text_chunk("Hi"), finish_chunk("stop"),
                 "data: {\"choices\":[],\"prompt_eval_count\":7,\"eval_count\":3,\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n\n",
                 k_done}),
       R"({"model":"llama3","stream":true,"messages":[{"role":"user","content":"hi"}],"stream_options":{"include_usage":true}})",
       {R"({"delta":"Hi"})",
        R"({"content":"Hi","finish_reason":"stop","usage":{"token_in":7,"token_out":3},"model":"fake-model"})"},
       R"({ "provider": "ollama", "model": "llama3", "prompt": "hi", "response": "Hi", "status_code": 200, "usage": { "token_in": 7, "token_out": 3 } })"},
      {"anthropic streamed: a call's input whole at its start, another in fragments, cached input", k_anthropic,
       R"({"provider":"anthropic","reply":"full","stream":true,)" + ask_weather + "," + tools + "}",
       streamed({k_message_start, block_start_text(0), text_delta(0, "On it."), block_stop(0),
                 event("content_block_start",
                       R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"get_weather","input":{"city":"Oslo"}}})"),
                 block_stop(1), block_start_tool(2, "toolu_2", "get_weather"), json_delta(2, R"("{\"city\":")"),
                 json_delta(2, R"("\"Rome\"}")"), block_stop(2), message_delta("tool_use"), k_message_stop}),
       R"({"model":"claude-opus-4-5-20251101","max_tokens":4096,"system":"Be brief.","messages":[{"role":"user","content":"weather in Oslo?"}],"tools":[{"name":"get_weather","description":"Weather \/ now","input_schema":{"type":"object","properties":{"city":{"type":"string"}}}}],"stream":true})",
       {R"({"delta":"On it."})",
        R"({"tool_call":{"index":0,"id":"toolu_1","name":"get_weather","arguments":""}})",
        R"({"tool_call":{"index":0,"arguments":"{\"city\":\"Oslo\"}"}})",
        R"({"tool_call":{"index":1,"id":"toolu_2","name":"get_weather","arguments":""}})",
        R"({"tool_call":{"index":1,"arguments":"{\"city\":"}})",
        R"({"tool_call":{"index":1,"arguments":"\"Rome\"}"}})",
        R"({"content":"On it.","tool_calls":[{"id":"toolu_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}},{"id":"toolu_2","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Rome\"}"}}],"finish_reason":"tool_calls","usage":{"token_in":14,"token_out":6,"token_cached":4},"model":"claude-fake"})"},
       R"({ "provider": "anthropic", "model": "claude-opus-4-5-20251101", "prompt": "Be brief.\nweather in Oslo?", "response": "On it.", "tool_calls": [ { "id": "toolu_1", "name": "get_weather", "arguments": "{\"city\":\"Oslo\"}" }, { "id": "toolu_2", "name": "get_weather", "arguments": "{\"city\":\"Rome\"}" } ], "status_code": 200, "usage": { "token_in": 14, "token_out": 6 } })"},
      {"openai streamed, answered whole", k_lmstudio,
       R"({"provider":"llmstudio","reply":"full","stream":true,"messages":[{"role":"user","content":"hi"}]})",
       whole(200, R"({"model":"local","choices":[{"index":0,"message":{"role":"assistant","content":"whole / done"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2}})"),
       R"({"model":"lmstudio-community\/Meta-Llama-3.1-8B-Instruct-Q4_K_M","stream":true,"messages":[{"role":"user","content":"hi"}],"stream_options":{"include_usage":true}})",
       {R"({"content":"whole / done","finish_reason":"stop","usage":{"token_in":3,"token_out":2},"model":"local"})"},
       R"({ "provider": "llmstudio", "model": "lmstudio-community\/Meta-Llama-3.1-8B-Instruct-Q4_K_M", "prompt": "hi", "response": "whole \/ done", "status_code": 200, "usage": { "token_in": 3, "token_out": 2 } })"},
      {"openai streamed, refused with Retry-After", k_openai,
       R"({"provider":"openai","reply":"full","stream":true,"messages":[{"role":"user","content":"hi"}]})",
       whole(429, R"({"error":{"message":"Rate limit reached","type":"requests","code":"rate_limit_exceeded"}})",
             {{"Retry-After", "7"}}),
       R"({"model":"gpt-5.2","stream":true,"messages":[{"role":"user","content":"hi"}],"stream_options":{"include_usage":true}})",
       {R"({"error":"Provider error: Rate limit reached","status_code":429,"retry_after":7})"},
       R"({ "provider": "openai", "model": "gpt-5.2", "prompt": "hi", "response": "Provider error: Rate limit reached", "status_code": 429 })"},
      {"openai streamed, cut before [DONE]", k_lmstudio,
       R"({"provider":"llmstudio","reply":"full","stream":true,"messages":[{"role":"user","content":"hi"}]})",
       streamed({text_chunk("Hel"), text_chunk("lo")}), R"({"model":"lmstudio-community\/Meta-Llama-3.1-8B-Instruct-Q4_K_M","stream":true,"messages":[{"role":"user","content":"hi"}],"stream_options":{"include_usage":true}})",
       {R"({"delta":"Hel"})",
        R"({"delta":"lo"})",
        R"({"error":"Provider error: the answer stream ended before its final event","status_code":200})"},
       R"({ "provider": "llmstudio", "model": "lmstudio-community\/Meta-Llama-3.1-8B-Instruct-Q4_K_M", "prompt": "hi", "response": "Provider error: the answer stream ended before its final event", "status_code": 200 })"},
      {"anthropic whole: an error object with status 200", k_anthropic,
       R"({"provider":"anthropic","reply":"full","messages":[{"role":"user","content":"hi"}]})",
       whole(200, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"), R"({"model":"claude-opus-4-5-20251101","max_tokens":4096,"messages":[{"role":"user","content":"hi"}]})",
       {R"({"error":"Provider error: Overloaded","status_code":200})"},
       R"({ "provider": "anthropic", "model": "claude-opus-4-5-20251101", "prompt": "hi", "response": "Provider error: Overloaded", "status_code": 200 })"},
      {"ollama whole: its own counts, a call with object arguments", k_ollama,
       R"({"provider":"ollama","reply":"full",)" + ask_weather + "," + tools + "}",
       whole(200, R"({"model":"llama3","choices":[{"index":0,"message":{"role":"assistant","content":"","tool_calls":[{"id":"c9","type":"function","function":{"name":"get_weather","arguments":{"city":"Oslo"}}}]},"finish_reason":"tool_calls"}],"prompt_eval_count":11,"eval_count":4,"usage":{"prompt_tokens":1,"completion_tokens":1}})"),
       R"({"model":"llama3","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"weather in Oslo?"}],"tools":[{"type":"function","function":{"name":"get_weather","description":"Weather \/ now","parameters":{"type":"object","properties":{"city":{"type":"string"}}}}}]})",
       {R"({"content":null,"tool_calls":[{"id":"c9","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}}],"finish_reason":"tool_calls","usage":{"token_in":11,"token_out":4},"model":"llama3"})"},
       R"({ "provider": "ollama", "model": "llama3", "prompt": "Be brief.\nweather in Oslo?", "response": "", "tool_calls": [ { "id": "c9", "name": "get_weather", "arguments": "{\"city\":\"Oslo\"}" } ], "status_code": 200, "usage": { "token_in": 11, "token_out": 4 } })"},
  };
  const bool dump = getenv("DIVAVO_DUMP_PINNED") != nullptr;
  size_t journal_lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(fakes_->reset());
    ASSERT_TRUE(fakes_->script(match_of(c.row), c.reply));
    auto client = send(c.request);
    const Frames frames = read_frames(client->fd());
    auto received = fakes_->requests();
    ASSERT_EQ(received.size(), 1u);
    auto lines = e2e::journal::wait_for_lines(*daemon_, ++journal_lines);
    ASSERT_EQ(lines.size(), journal_lines);
    Json line = parse(lines.back());
    ASSERT_TRUE(line) << lines.back();
    for (const char* varies : {"timestamp", "request_id", "user", "latency_ms"}) json_object_object_del(line.get(), varies);
    const std::string journal_line = e2e::journal::spaced(line.get());
    if (dump) {
      printf("---- %s\nbody: %s\n", c.label, received[0].body.c_str());
      for (const std::string& f : frames.payloads) printf("frame: %s\n", f.c_str());
      printf("journal: %s\n", journal_line.c_str());
      continue;
    }
    EXPECT_TRUE(frames.closed);
    EXPECT_EQ(received[0].body, c.provider_body);
    EXPECT_EQ(frames.payloads, c.frames);
    EXPECT_EQ(journal_line, c.journal_line);
  }
}
