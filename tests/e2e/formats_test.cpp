// End-to-end tests of full-mode requests that name a format ("format":
// "openai", "anthropic" or "responses"): the real daemon against fake
// providers that answer as OpenAI-compatible servers, Anthropic and OpenAI's
// Responses endpoint do, whole and streamed.
// Each client format meets each provider dialect; what the client reads is
// brought to one summary (text, calls, finish, usage classes, error) so that
// one table of cases covers them all.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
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
std::string text_at(json_object* obj, const char* name) { return e2e::journal::string_member(obj, name).value_or(""); }
std::optional<int64_t> int_at(json_object* obj, const char* name) { return e2e::journal::int_member(obj, name); }
// The array's element, null when there is none (or no array).
json_object* item(json_object* array, size_t index) {
  return json_object_is_type(array, json_type_array) && index < json_object_array_length(array)
             ? json_object_array_get_idx(array, index)
             : nullptr;
}
size_t length(json_object* array) {
  return json_object_is_type(array, json_type_array) ? json_object_array_length(array) : 0;
}
std::string compact(json_object* obj) {
  return obj ? json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE) : "";
}
// JSON text written one way, whatever spacing it came with.
std::string normal_json(const std::string& text) { return compact(parse(text).get()); }

// What a row's endpoint speaks.
enum class Speaks { chat, anthropic, responses };

struct Row {
  const char* name;
  const char* host;
  int port;
  const char* path;
  Speaks speaks;
  bool anthropic() const { return speaks == Speaks::anthropic; }
};
constexpr Row k_openai{"openai", "api.openai.com", 443, "/v1/chat/completions", Speaks::chat};    // HTTP/2
constexpr Row k_lmstudio{"llmstudio", "127.0.0.1", 1234, "/v1/chat/completions", Speaks::chat};  // HTTP/1.1
constexpr Row k_anthropic{"anthropic", "api.anthropic.com", 443, "/v1/messages", Speaks::anthropic};  // HTTP/2
// The openai row's Responses endpoint, where Responses-format chats to it go.
constexpr Row k_openai_responses{"openai", "api.openai.com", 443, "/v1/responses", Speaks::responses};

ProviderMatch match_of(const Row& row) { return ProviderMatch{row.host, row.port, row.path, "POST"}; }

// ---- What the providers answer ---------------------------------------------
// One answer in each dialect for each kind: text with every usage class
// (10 uncached input, 4 read from the cache, 6 out), or one tool call.

enum class Answer { text, tool_call };

std::string sse(const std::string& data) { return "data: " + data + "\n\n"; }
std::string event(const std::string& name, const std::string& data) {
  return "event: " + name + "\ndata: " + data + "\n\n";
}

ProviderReply openai_reply(Answer kind, bool streamed) {
  ProviderReply reply;
  const std::string usage = R"({"prompt_tokens":14,"completion_tokens":6,"prompt_tokens_details":{"cached_tokens":4}})";
  if (!streamed) {
    reply.body = kind == Answer::text
                     ? R"({"id":"x","model":"gpt-fake","choices":[{"index":0,"message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}],"usage":)" +
                           usage + "}"
                     : R"({"id":"x","model":"gpt-fake","choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}}]},"finish_reason":"tool_calls"}],"usage":)" +
                           usage + "}";
    return reply;
  }
  auto chunk = [](const std::string& choice) {
    return sse(R"({"id":"c1","object":"chat.completion.chunk","model":"gpt-fake","choices":[)" + choice + "]}");
  };
  std::vector<std::string> events;
  if (kind == Answer::text) {
    events = {chunk(R"({"index":0,"delta":{"role":"assistant","content":"Hel"},"finish_reason":null})"),
              chunk(R"({"index":0,"delta":{"content":"lo"},"finish_reason":null})"),
              chunk(R"({"index":0,"delta":{},"finish_reason":"stop"})")};
  } else {
    events = {
        chunk(R"({"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"get_weather","arguments":""}}]},"finish_reason":null})"),
        chunk(R"({"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"city\":"}}]},"finish_reason":null})"),
        chunk(R"({"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"Paris\"}"}}]},"finish_reason":null})"),
        chunk(R"({"index":0,"delta":{},"finish_reason":"tool_calls"})")};
  }
  events.push_back(sse(R"({"id":"c1","choices":[],"usage":)" + usage + "}"));
  events.push_back(sse("[DONE]"));
  reply.stream = ProviderReply::Stream{events};
  reply.stream->gap_ms = 2;
  return reply;
}

ProviderReply anthropic_reply(Answer kind, bool streamed) {
  ProviderReply reply;
  if (!streamed) {
    const std::string content = kind == Answer::text
                                    ? R"([{"type":"text","text":"Hello"}])"
                                    : R"([{"type":"tool_use","id":"toolu_1","name":"get_weather","input":{"city":"Paris"}}])";
    reply.body = R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-fake","content":)" + content +
                 R"(,"stop_reason":")" + (kind == Answer::text ? "end_turn" : "tool_use") +
                 R"(","usage":{"input_tokens":10,"cache_read_input_tokens":4,"output_tokens":6}})";
    return reply;
  }
  std::vector<std::string> events = {event(
      "message_start",
      R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-fake","content":[],"usage":{"input_tokens":10,"cache_read_input_tokens":4,"output_tokens":1}}})")};
  if (kind == Answer::text) {
    events.push_back(event("content_block_start",
                           R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"));
    events.push_back(event("content_block_delta",
                           R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})"));
    events.push_back(event("content_block_delta",
                           R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})"));
  } else {
    events.push_back(event(
        "content_block_start",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_1","name":"get_weather","input":{}}})"));
    events.push_back(event(
        "content_block_delta",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"city\":"}})"));
    events.push_back(event(
        "content_block_delta",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"\"Paris\"}"}})"));
  }
  events.push_back(event("content_block_stop", R"({"type":"content_block_stop","index":0})"));
  events.push_back(event("message_delta", std::string(R"({"type":"message_delta","delta":{"stop_reason":")") +
                                              (kind == Answer::text ? "end_turn" : "tool_use") +
                                              R"("},"usage":{"output_tokens":6}})"));
  events.push_back(event("message_stop", R"({"type":"message_stop"})"));
  reply.stream = ProviderReply::Stream{events};
  reply.stream->gap_ms = 2;
  return reply;
}

// OpenAI's Responses: input_tokens counts the cached ones.
ProviderReply responses_reply(Answer kind, bool streamed) {
  const std::string usage =
      R"({"input_tokens":14,"input_tokens_details":{"cached_tokens":4},"output_tokens":6,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":20})";
  const std::string item = kind == Answer::text
                               ? R"({"type":"message","id":"msg_1","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Hello","annotations":[]}]})"
                               : R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"get_weather","arguments":"{\"city\":\"Paris\"}","status":"completed"})";
  auto response = [&](const char* status, const std::string& output, const std::string& usage_member) {
    return std::string(R"({"id":"resp_1","object":"response","created_at":1,"status":")") + status +
           R"(","model":"gpt-fake","output":)" + output + usage_member + "}";
  };
  ProviderReply reply;
  if (!streamed) {
    reply.body = response("completed", "[" + item + "]", ",\"usage\":" + usage);
    return reply;
  }
  auto ev = [](const std::string& type, const std::string& rest) {
    return event(type, R"({"type":")" + type + "\"," + rest + "}");
  };
  std::vector<std::string> events = {ev("response.created", "\"response\":" + response("in_progress", "[]", ""))};
  if (kind == Answer::text) {
    events.push_back(ev("response.output_item.added",
                        R"("output_index":0,"item":{"type":"message","id":"msg_1","status":"in_progress","role":"assistant","content":[]})"));
    events.push_back(ev("response.content_part.added",
                        R"("item_id":"msg_1","output_index":0,"content_index":0,"part":{"type":"output_text","text":"","annotations":[]})"));
    events.push_back(ev("response.output_text.delta", R"("item_id":"msg_1","output_index":0,"content_index":0,"delta":"Hel")"));
    events.push_back(ev("response.output_text.delta", R"("item_id":"msg_1","output_index":0,"content_index":0,"delta":"lo")"));
    events.push_back(ev("response.output_text.done", R"("item_id":"msg_1","output_index":0,"content_index":0,"text":"Hello")"));
  } else {
    events.push_back(ev("response.output_item.added",
                        R"("output_index":0,"item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"get_weather","arguments":"","status":"in_progress"})"));
    events.push_back(ev("response.function_call_arguments.delta", R"("item_id":"fc_1","output_index":0,"delta":"{\"city\":")"));
    events.push_back(ev("response.function_call_arguments.delta", R"("item_id":"fc_1","output_index":0,"delta":"\"Paris\"}")"));
    events.push_back(ev("response.function_call_arguments.done",
                        R"("item_id":"fc_1","output_index":0,"arguments":"{\"city\":\"Paris\"}")"));
  }
  events.push_back(ev("response.output_item.done", "\"output_index\":0,\"item\":" + item));
  events.push_back(ev("response.completed", "\"response\":" + response("completed", "[" + item + "]", ",\"usage\":" + usage)));
  reply.stream = ProviderReply::Stream{events};
  reply.stream->gap_ms = 2;
  return reply;
}

ProviderReply reply_of(const Row& row, Answer kind, bool streamed) {
  switch (row.speaks) {
    case Speaks::chat: return openai_reply(kind, streamed);
    case Speaks::anthropic: return anthropic_reply(kind, streamed);
    case Speaks::responses: return responses_reply(kind, streamed);
  }
  return {};
}

// ---- What the clients send and read ----------------------------------------

enum class Format { openai, anthropic, responses };
const char* name_of(Format format) {
  return format == Format::openai ? "openai" : format == Format::anthropic ? "anthropic" : "responses";
}
constexpr Format k_formats[] = {Format::openai, Format::anthropic, Format::responses};

// Where a chat of `format` to `row` goes: a Responses chat to the openai row
// goes to its Responses endpoint.
Row endpoint_of(Format format, const Row& row) {
  return format == Format::responses && std::string(row.name) == "openai" ? k_openai_responses : row;
}

std::string request_in(Format format, const Row& row, bool streamed) {
  const std::string head = std::string(R"({"provider":")") + row.name + R"(","reply":"full","format":")" +
                           name_of(format) + "\",";
  const std::string stream = streamed ? (format == Format::openai
                                             ? R"("stream":true,"stream_options":{"include_usage":true},)"
                                             : R"("stream":true,)")
                                      : "";
  if (format == Format::openai)
    return head + stream +
           R"("messages":[{"role":"user","content":"hi"}],"tools":[{"type":"function","function":{"name":"get_weather","parameters":{"type":"object"}}}]})";
  if (format == Format::responses)
    return head + stream +
           R"("store":false,"input":"hi","tools":[{"type":"function","name":"get_weather","parameters":{"type":"object"}}]})";
  return head + stream +
         R"("max_tokens":256,"messages":[{"role":"user","content":"hi"}],"tools":[{"name":"get_weather","input_schema":{"type":"object"}}]})";
}

struct Call {
  std::string id, name, arguments;
};

// What a client made of the frames, in terms common to the formats.
struct Summary {
  std::string text;
  std::vector<Call> calls;
  std::string finish;  // "stop", "tool_calls"; empty: none
  std::optional<int64_t> input, output, cache_read;  // input without the cached part
  std::optional<int64_t> status, retry_after;        // an error's
  std::string error_message;
};

Call* call_at(Summary* s, size_t index) {
  if (index >= s->calls.size()) s->calls.resize(index + 1);
  return &s->calls[index];
}

void read_openai_usage(json_object* usage, Summary* s) {
  if (!json_object_is_type(usage, json_type_object)) return;
  const int64_t cached = int_at(at(usage, "prompt_tokens_details"), "cached_tokens").value_or(0);
  if (auto prompt = int_at(usage, "prompt_tokens")) s->input = *prompt - cached;
  s->output = int_at(usage, "completion_tokens");
  s->cache_read = cached;
}

void read_openai_error(json_object* obj, Summary* s) {
  s->error_message = text_at(at(obj, "error"), "message");
  s->status = int_at(at(obj, "divavo"), "status_code");
  s->retry_after = int_at(at(obj, "divavo"), "retry_after");
}

void read_anthropic_usage(json_object* usage, Summary* s) {
  if (auto v = int_at(usage, "input_tokens")) s->input = v;
  if (auto v = int_at(usage, "output_tokens")) s->output = v;
  if (auto v = int_at(usage, "cache_read_input_tokens")) s->cache_read = v;
}

void read_anthropic_error(json_object* obj, Summary* s) {
  s->error_message = text_at(at(obj, "error"), "message");
  s->status = int_at(at(obj, "divavo"), "status_code");
  s->retry_after = int_at(at(obj, "divavo"), "retry_after");
}

void read_responses_usage(json_object* usage, Summary* s) {
  if (!json_object_is_type(usage, json_type_object)) return;
  const int64_t cached = int_at(at(usage, "input_tokens_details"), "cached_tokens").value_or(0);
  if (auto input = int_at(usage, "input_tokens")) s->input = *input - cached;
  s->output = int_at(usage, "output_tokens");
  s->cache_read = cached;
}

// A response object, whole or at the end of a stream.
void read_response(json_object* response, Summary* s, bool take_output) {
  const std::string status = text_at(response, "status");
  if (status == "failed") s->error_message = text_at(at(response, "error"), "message");
  read_responses_usage(at(response, "usage"), s);
  if (take_output) {
    json_object* output = at(response, "output");
    for (size_t i = 0; i < length(output); ++i) {
      json_object* it = item(output, i);
      if (text_at(it, "type") == "function_call")
        s->calls.push_back({text_at(it, "call_id"), text_at(it, "name"), text_at(it, "arguments")});
      json_object* content = at(it, "content");
      for (size_t j = 0; j < length(content); ++j) s->text += text_at(item(content, j), "text");
    }
  }
  if (status == "completed") s->finish = s->calls.empty() ? "stop" : "tool_calls";
}

void read_responses_frame(json_object* obj, bool streamed, Summary* s) {
  if (json_object* divavo = at(obj, "divavo")) {
    s->status = int_at(divavo, "status_code");
    s->retry_after = int_at(divavo, "retry_after");
  }
  const std::string type = text_at(obj, "type");
  if (!streamed) {
    if (at(obj, "error") && !at(obj, "object")) {
      s->error_message = text_at(at(obj, "error"), "message");
      return;
    }
    EXPECT_EQ(text_at(obj, "object"), "response");
    return read_response(obj, s, true);
  }
  EXPECT_TRUE(at(obj, "sequence_number")) << compact(obj);
  if (type == "error") {
    s->error_message = text_at(obj, "message");
  } else if (type == "response.output_text.delta") {
    s->text += text_at(obj, "delta");
  } else if (type == "response.output_item.added" && text_at(at(obj, "item"), "type") == "function_call") {
    s->calls.push_back({text_at(at(obj, "item"), "call_id"), text_at(at(obj, "item"), "name"), ""});
  } else if (type == "response.function_call_arguments.delta" && !s->calls.empty()) {
    s->calls.back().arguments += text_at(obj, "delta");
  } else if (type == "response.completed" || type == "response.failed" || type == "response.incomplete") {
    read_response(at(obj, "response"), s, false);
  }
}

std::string anthropic_finish(const std::string& reason) { return reason == "end_turn" ? "stop" : reason == "tool_use" ? "tool_calls" : reason; }

Summary summary_of(Format format, bool streamed, const std::vector<std::string>& frames) {
  Summary s;
  for (const std::string& frame : frames) {
    Json obj = parse(frame);
    EXPECT_TRUE(obj) << frame;
    if (!obj) continue;
    if (format == Format::responses) {
      read_responses_frame(obj.get(), streamed, &s);
      continue;
    }
    if (format == Format::openai) {
      if (at(obj.get(), "error")) {
        read_openai_error(obj.get(), &s);
        continue;
      }
      EXPECT_EQ(text_at(obj.get(), "object"), streamed ? "chat.completion.chunk" : "chat.completion") << frame;
      read_openai_usage(at(obj.get(), "usage"), &s);
      json_object* choice = item(at(obj.get(), "choices"), 0);
      if (choice == nullptr) continue;
      json_object* message = at(choice, streamed ? "delta" : "message");
      s.text += text_at(message, "content");
      json_object* calls = at(message, "tool_calls");
      for (size_t i = 0; calls && i < length(calls); ++i) {
        json_object* call = item(calls, i);
        Call* c = call_at(&s, streamed ? static_cast<size_t>(int_at(call, "index").value_or(0)) : i);
        if (!text_at(call, "id").empty()) c->id = text_at(call, "id");
        json_object* function = at(call, "function");
        if (!text_at(function, "name").empty()) c->name = text_at(function, "name");
        c->arguments += text_at(function, "arguments");
      }
      if (!text_at(choice, "finish_reason").empty()) s.finish = text_at(choice, "finish_reason");
      continue;
    }
    const std::string type = text_at(obj.get(), "type");
    if (type == "error") {
      read_anthropic_error(obj.get(), &s);
    } else if (type == "message") {
      json_object* content = at(obj.get(), "content");
      for (size_t i = 0; i < length(content); ++i) {
        json_object* block = item(content, i);
        if (text_at(block, "type") == "text") s.text += text_at(block, "text");
        if (text_at(block, "type") == "tool_use")
          s.calls.push_back({text_at(block, "id"), text_at(block, "name"), compact(at(block, "input"))});
      }
      s.finish = anthropic_finish(text_at(obj.get(), "stop_reason"));
      read_anthropic_usage(at(obj.get(), "usage"), &s);
    } else if (type == "message_start") {
      read_anthropic_usage(at(at(obj.get(), "message"), "usage"), &s);
    } else if (type == "content_block_start") {
      json_object* block = at(obj.get(), "content_block");
      if (text_at(block, "type") == "tool_use") s.calls.push_back({text_at(block, "id"), text_at(block, "name"), ""});
    } else if (type == "content_block_delta") {
      json_object* delta = at(obj.get(), "delta");
      if (text_at(delta, "type") == "text_delta") s.text += text_at(delta, "text");
      if (text_at(delta, "type") == "input_json_delta" && !s.calls.empty())
        s.calls.back().arguments += text_at(delta, "partial_json");
    } else if (type == "message_delta") {
      s.finish = anthropic_finish(text_at(at(obj.get(), "delta"), "stop_reason"));
      read_anthropic_usage(at(obj.get(), "usage"), &s);
    }
  }
  return s;
}

class FormatsTest : public e2e::ProviderFixture {
 protected:
  void SetUp() override {
    ProviderFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    start_fakes();
    if (HasFatalFailure()) return;
    start_daemon_with({"--log"});
  }

  std::string ledger() { return e2e::ledger::read_file(home_.usage_file()).value_or(""); }

  // The frames a client of `format` reads for `request`.
  std::vector<std::string> exchange(const std::string& request) {
    auto client = send(request);
    e2e::FrameStream frames = e2e::read_frame_stream(client->fd(), 20s);
    EXPECT_TRUE(frames.closed) << "the connection ends after the last frame";
    return frames.payloads;
  }
};

constexpr Row k_rows[] = {k_openai, k_lmstudio, k_anthropic};

// Every client format with every provider dialect, whole and streamed: the
// text or the call arrive as sent, the usage classes apart, and the ledger
// and the journal record the chat as full mode always has.
TEST_F(FormatsTest, EachFormatWithEachDialect) {
  if (IsSkipped() || HasFatalFailure()) return;
  size_t journal_lines = 0;
  for (Format format : k_formats) {
    for (const Row& catalogue_row : k_rows) {
      const Row row = endpoint_of(format, catalogue_row);
      for (bool streamed : {false, true}) {
        for (Answer kind : {Answer::text, Answer::tool_call}) {
          SCOPED_TRACE(std::string(name_of(format)) + " client, " + row.name + (streamed ? " streamed" : " whole") +
                       (kind == Answer::text ? ", text" : ", tool call"));
          ASSERT_TRUE(fakes_->reset());
          ASSERT_TRUE(fakes_->script(match_of(row), reply_of(row, kind, streamed)));
          const std::string before = ledger();

          const auto frames = exchange(request_in(format, row, streamed));
          ASSERT_FALSE(frames.empty());
          if (!streamed) {
            EXPECT_EQ(frames.size(), 1u) << "a whole answer is one object";
          }
          const Summary s = summary_of(format, streamed, frames);
          EXPECT_TRUE(s.error_message.empty()) << s.error_message;
          if (kind == Answer::text) {
            EXPECT_EQ(s.text, "Hello");
            EXPECT_TRUE(s.calls.empty());
            EXPECT_EQ(s.finish, "stop");
          } else {
            EXPECT_EQ(s.text, "");
            ASSERT_EQ(s.calls.size(), 1u);
            EXPECT_EQ(s.calls[0].id, row.anthropic() ? "toolu_1" : "call_1");
            EXPECT_EQ(s.calls[0].name, "get_weather");
            EXPECT_EQ(normal_json(s.calls[0].arguments), R"({"city":"Paris"})");
            EXPECT_EQ(s.finish, "tool_calls");
          }
          // Cached tokens neither lost nor counted twice.
          EXPECT_EQ(s.input, 10);
          EXPECT_EQ(s.cache_read, 4);
          EXPECT_EQ(s.output, 6);

          // The provider was asked in its own dialect, without the daemon's members.
          auto received = fakes_->requests();
          ASSERT_EQ(received.size(), 1u);
          Json body = parse(received[0].body);
          ASSERT_TRUE(body) << received[0].body;
          for (const char* daemons : {"provider", "reply", "format", "token"})
            EXPECT_EQ(at(body.get(), daemons), nullptr) << received[0].body;
          EXPECT_EQ(at(body.get(), "stream") != nullptr, streamed) << received[0].body;
          json_object* tool = item(at(body.get(), "tools"), 0);
          if (row.speaks == Speaks::responses) {
            EXPECT_EQ(text_at(tool, "name"), "get_weather") << received[0].body;
            EXPECT_EQ(text_at(body.get(), "input"), "hi") << "passed through as written: " << received[0].body;
          } else if (row.anthropic()) {
            EXPECT_EQ(text_at(tool, "name"), "get_weather") << received[0].body;
            EXPECT_TRUE(int_at(body.get(), "max_tokens")) << received[0].body;
          } else {
            EXPECT_EQ(text_at(at(tool, "function"), "name"), "get_weather") << received[0].body;
            if (streamed) {
              EXPECT_TRUE(json_object_get_boolean(at(at(body.get(), "stream_options"), "include_usage")))
                  << received[0].body;
            }
          }

          // The ledger counts every input token, the cached ones too.
          auto after = e2e::ledger::find(ledger(), row.name);
          ASSERT_TRUE(after);
          auto earlier = e2e::ledger::find(before, row.name);
          EXPECT_EQ(after->tokens_in - (earlier ? earlier->tokens_in : 0), 14u);
          EXPECT_EQ(after->tokens_out - (earlier ? earlier->tokens_out : 0), 6u);
          // The journal's response is the answer's text.
          auto lines = e2e::journal::wait_for_lines(*daemon_, ++journal_lines);
          ASSERT_EQ(lines.size(), journal_lines);
          Json line = parse(lines.back());
          EXPECT_EQ(text_at(line.get(), "response"), kind == Answer::text ? "Hello" : "") << lines.back();
        }
      }
    }
  }
}

// A provider's error status reaches the client in its format's error object,
// with the status and Retry-After beside it.
TEST_F(FormatsTest, ProviderErrorInTheClientsShape) {
  if (IsSkipped() || HasFatalFailure()) return;
  for (Format format : k_formats) {
    for (const Row& catalogue_row : k_rows) {
      const Row row = endpoint_of(format, catalogue_row);
      for (bool streamed : {false, true}) {
        SCOPED_TRACE(std::string(name_of(format)) + " client, " + row.name + (streamed ? " streamed" : " whole"));
        ASSERT_TRUE(fakes_->reset());
        ProviderReply reply;
        reply.status = 429;
        reply.body = row.anthropic() ? R"({"type":"error","error":{"type":"rate_limit_error","message":"Slow down"}})"
                                   : R"({"error":{"message":"Slow down","type":"rate_limit_error"}})";
        reply.headers = {{"Retry-After", "7"}};
        ASSERT_TRUE(fakes_->script(match_of(row), reply));
        const auto frames = exchange(request_in(format, row, streamed));
        ASSERT_EQ(frames.size(), 1u);
        const Summary s = summary_of(format, streamed, frames);
        EXPECT_NE(s.error_message.find("Slow down"), std::string::npos) << frames[0];
        EXPECT_EQ(s.status, 429) << frames[0];
        EXPECT_EQ(s.retry_after, 7) << frames[0];
        Json obj = parse(frames[0]);
        if (format == Format::anthropic) {
          EXPECT_EQ(text_at(obj.get(), "type"), "error");
          EXPECT_EQ(text_at(at(obj.get(), "error"), "type"), "rate_limit_error") << frames[0];
        }
      }
    }
  }
}

// A stream that stops before its final event is never an answer: the
// frames given so far, then the format's error frame; the ledger counts no
// tokens for it.
TEST_F(FormatsTest, CutStreamEndsWithTheFormatsError) {
  if (IsSkipped() || HasFatalFailure()) return;
  for (Format format : k_formats) {
    for (const Row& catalogue_row : {k_lmstudio, k_anthropic, k_openai}) {
      const Row row = endpoint_of(format, catalogue_row);
      if (row.speaks == Speaks::chat && catalogue_row.port == 443) continue;  // llmstudio has it
      SCOPED_TRACE(std::string(name_of(format)) + " client, " + row.path);
      ASSERT_TRUE(fakes_->reset());
      ProviderReply reply = reply_of(row, Answer::text, true);
      reply.stream->events.resize(row.speaks == Speaks::chat ? 1 : row.anthropic() ? 3 : 4);  // up to "Hel"
      ASSERT_TRUE(fakes_->script(match_of(row), reply));
      const std::string before = ledger();
      const auto frames = exchange(request_in(format, row, true));
      ASSERT_GE(frames.size(), 2u);
      const Summary s = summary_of(format, true, frames);
      EXPECT_EQ(s.text, "Hel");
      EXPECT_NE(s.error_message, "") << frames.back();
      EXPECT_EQ(s.finish, "") << "a cut stream has no finish";
      Json last = parse(frames.back());
      if (format == Format::anthropic) {
        EXPECT_EQ(text_at(last.get(), "type"), "error") << frames.back();
      } else if (format == Format::responses) {
        EXPECT_EQ(text_at(last.get(), "type"), "response.failed") << frames.back();
      } else {
        EXPECT_NE(at(last.get(), "error"), nullptr) << frames.back();
      }
      auto after = e2e::ledger::find(ledger(), row.name);
      auto earlier = e2e::ledger::find(before, row.name);
      const uint64_t tokens_after = after ? after->tokens_in + after->tokens_out : 0;
      EXPECT_EQ(tokens_after, earlier ? earlier->tokens_in + earlier->tokens_out : 0) << "no answer, no tokens";
    }
  }
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A format's stream keeps full mode's rules: a client that hangs up ends the
// provider's stream at once, and one that does not read holds the provider
// back instead of making the daemon buffer the answer.
TEST_F(FormatsTest, HangUpAndSlowReaderInAFormat) {
  if (IsSkipped() || HasFatalFailure()) return;
  {
    SCOPED_TRACE("hang-up");
    ProviderReply reply = reply_of(k_openai, Answer::text, true);
    reply.stream->events.resize(1);
    reply.stream->hold = true;
    ASSERT_TRUE(fakes_->script(match_of(k_openai), reply));
    auto client = send(request_in(Format::anthropic, k_openai, true));
    e2e::FrameStream first = e2e::read_frame_stream(client->fd(), 1s);
    ASSERT_EQ(first.payloads.size(), 3u) << "message_start, content_block_start, the first delta";
    EXPECT_EQ(summary_of(Format::anthropic, true, first.payloads).text, "Hel");
    ASSERT_EQ(fakes_->open_exchanges(), 1);
    client->close();
    EXPECT_TRUE(e2e::wait_until(
        [&] {
          auto census = fakes_->http2_census();
          return census && census->open_streams == 0;
        },
        3s))
        << "the HTTP/2 stream was not reset";
    EXPECT_TRUE(e2e::wait_until([&] { return fakes_->open_exchanges() == 0; }, 3s));
  }
  {
    SCOPED_TRACE("slow reader");
    ASSERT_TRUE(fakes_->reset());
    const std::string piece(1000, 'x');
    constexpr int k_pieces = 20000;  // 20 MB of text
    ProviderReply reply = reply_of(k_lmstudio, Answer::text, true);
    reply.stream->events[1] = sse(R"({"choices":[{"index":0,"delta":{"content":")" + piece + R"("}}]})");
    reply.stream->repeat_index = 1;
    reply.stream->repeat_count = k_pieces;
    reply.stream->gap_ms = 0;
    ASSERT_TRUE(ask(R"({"provider":"llmstudio","messages":[]})"));  // libcurl set up before measuring
    ASSERT_TRUE(fakes_->script(match_of(k_lmstudio), reply));
    const long rss_before = rss_kib(daemon_->pid());
    auto client = send(request_in(Format::openai, k_lmstudio, true));
    std::this_thread::sleep_for(1500ms);
    const long rss_held = rss_kib(daemon_->pid());
#if !defined(__SANITIZE_ADDRESS__)
    // The address sanitizer's quarantine keeps freed blocks resident, so only
    // glibc's allocator shows what the daemon holds.
    EXPECT_LT(rss_held - rss_before, 10 * 1024) << "the daemon buffered what the client did not read";
#endif
    std::printf("resident growth while the client did not read: %ld KiB\n", rss_held - rss_before);
    e2e::FrameStream frames = e2e::read_frame_stream(client->fd(), 60s);
    // The role, "Hel", the pieces, the finish and the usage chunk.
    EXPECT_EQ(frames.payloads.size(), static_cast<size_t>(k_pieces) + 4);
    const Summary s = summary_of(Format::openai, true, frames.payloads);
    EXPECT_EQ(s.text.size(), 3 + piece.size() * k_pieces);
    EXPECT_EQ(s.finish, "stop");
  }
}

// Where both ends speak one format the request passes through: what only
// that API knows (Anthropic's cache marks, signed thinking blocks, documents,
// metadata, top_k, stop sequences; Responses' built-in tools and encrypted
// reasoning) reaches the provider as the client wrote it.
TEST_F(FormatsTest, SameFormatPassesThroughUntouched) {
  if (IsSkipped() || HasFatalFailure()) return;
  struct Case {
    Format format;
    Row row;
    std::string members;  // the request's own, after the daemon's
    std::string raw_part;  // in the body's bytes as the client wrote it
  };
  const Case cases[] = {
      {Format::anthropic, k_anthropic,
       R"("model":"claude-x","max_tokens":2048,"system":[{"type":"text","text":"Be brief.","cache_control":{"type":"ephemeral","ttl":"1h"}}],"thinking":{"type":"enabled","budget_tokens":1024},"metadata":{"user_id":"u-1"},"top_k":5,"stop_sequences":["END"],"messages":[{"role":"user","content":[{"type":"document","source":{"type":"text","media_type":"text/plain","data":"notes"},"cache_control":{"type":"ephemeral"}},{"type":"text","text":"hi"}]},{"role":"assistant","content":[{"type":"thinking","thinking":"hmm","signature":"sig/+=="},{"type":"text","text":"Yes?"}]},{"role":"user","content":"go on"}])",
       R"("signature":"sig/+==")"},
      // OpenAI's own members: built-in tools, encrypted reasoning handed back.
      {Format::responses, k_openai_responses,
       R"("model":"gpt-x","input":[{"type":"reasoning","id":"rs_1","summary":[],"encrypted_content":"enc/+=="},{"role":"user","content":"hi"}],"include":["reasoning.encrypted_content"],"store":false,"tools":[{"type":"web_search"}],"reasoning":{"effort":"low","summary":"auto"})",
       R"("encrypted_content":"enc/+==")"},
      {Format::openai, k_lmstudio,
       R"("model":"local-x","messages":[{"role":"user","content":"hi"}],"logit_bias":{"50256":-100},"n":1,"service_tier":"auto")",
       R"("logit_bias":{"50256":-100})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(name_of(c.format));
    ASSERT_TRUE(fakes_->reset());
    ASSERT_TRUE(fakes_->script(match_of(c.row), reply_of(c.row, Answer::text, false)));
    const std::string request = std::string(R"({"provider":")") + c.row.name +
                                R"(","token":"sk-1","reply":"full","format":")" + name_of(c.format) + "\"," +
                                c.members + "}";
    const auto frames = exchange(request);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(summary_of(c.format, false, frames).text, "Hello") << frames[0];

    auto received = fakes_->requests();
    ASSERT_EQ(received.size(), 1u);
    Json sent = parse(received[0].body);
    Json asked = parse("{" + c.members + "}");
    ASSERT_TRUE(sent && asked) << received[0].body;
    // Member for member as asked, and nothing else.
    EXPECT_EQ(e2e::journal::member_names(sent.get()), e2e::journal::member_names(asked.get())) << received[0].body;
    json_object_object_foreach(asked.get(), key, value) {
      EXPECT_EQ(compact(at(sent.get(), key)), compact(value)) << key;
    }
    EXPECT_NE(received[0].body.find(c.raw_part), std::string::npos) << received[0].body;
  }
}

// A reasoning model's thinking in the client's format: OpenAI chunks carry
// delta.reasoning_content (the whole answer message.reasoning_content), and an
// Anthropic client gets Anthropic's thinking blocks with their signatures
// intact, so that it can hand them back in its next turn.
TEST_F(FormatsTest, ReasoningInTheClientsFormat) {
  if (IsSkipped() || HasFatalFailure()) return;
  auto chunk = [](const std::string& delta, const char* finish = "null") {
    return sse(R"({"id":"c1","object":"chat.completion.chunk","model":"qwq","choices":[{"index":0,"delta":)" + delta +
               R"(,"finish_reason":)" + finish + "}]}");
  };
  auto block = [](const std::string& type, const std::string& rest) {
    return event(type, R"({"type":")" + type + "\"," + rest + "}");
  };
  struct Case {
    const char* label;
    Format format;
    Row row;
    ProviderReply reply;
    bool streamed;
  };
  std::vector<Case> cases;
  {
    ProviderReply whole;
    whole.body =
        R"({"id":"x","model":"qwq","choices":[{"index":0,"message":{"role":"assistant","content":"Hello","reasoning_content":"Think twice."},"finish_reason":"stop"}]})";
    cases.push_back({"openai client, llmstudio whole", Format::openai, k_lmstudio, whole, false});
    ProviderReply streamed;
    streamed.stream = ProviderReply::Stream{{chunk(R"({"role":"assistant","reasoning_content":"Think "})"),
                                             chunk(R"({"reasoning_content":"twice."})"), chunk(R"({"content":"Hello"})"),
                                             chunk("{}", R"("stop")"), sse("[DONE]")}};
    cases.push_back({"openai client, llmstudio streamed", Format::openai, k_lmstudio, streamed, true});
  }
  {
    ProviderReply whole;
    whole.body =
        R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-fake","content":[{"type":"thinking","thinking":"Think twice.","signature":"sig/+=="},)"
        R"({"type":"text","text":"Hello"}],"stop_reason":"end_turn","usage":{"input_tokens":10,"output_tokens":6}})";
    cases.push_back({"anthropic client, anthropic whole", Format::anthropic, k_anthropic, whole, false});
    ProviderReply streamed;
    streamed.stream = ProviderReply::Stream{{
        block("message_start",
              R"("message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-fake","content":[],"usage":{"input_tokens":10,"output_tokens":1}})"),
        block("content_block_start", R"("index":0,"content_block":{"type":"thinking","thinking":"","signature":""})"),
        block("content_block_delta", R"("index":0,"delta":{"type":"thinking_delta","thinking":"Think "})"),
        block("content_block_delta", R"("index":0,"delta":{"type":"thinking_delta","thinking":"twice."})"),
        block("content_block_delta", R"("index":0,"delta":{"type":"signature_delta","signature":"sig/+=="})"),
        block("content_block_stop", R"("index":0)"),
        block("content_block_start", R"("index":1,"content_block":{"type":"text","text":""})"),
        block("content_block_delta", R"("index":1,"delta":{"type":"text_delta","text":"Hello"})"),
        block("content_block_stop", R"("index":1)"),
        block("message_delta", R"("delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":6})"),
        block("message_stop", R"("x":0)"),
    }};
    cases.push_back({"anthropic client, anthropic streamed", Format::anthropic, k_anthropic, streamed, true});
  }
  size_t journal_lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(fakes_->reset());
    ASSERT_TRUE(fakes_->script(match_of(c.row), c.reply));
    const auto frames = exchange(request_in(c.format, c.row, c.streamed));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(summary_of(c.format, c.streamed, frames).text, "Hello");

    std::string reasoning, signature;
    for (const std::string& frame : frames) {
      Json obj = parse(frame);
      ASSERT_TRUE(obj) << frame;
      if (c.format == Format::openai) {
        json_object* choice = item(at(obj.get(), "choices"), 0);
        reasoning += text_at(at(choice, c.streamed ? "delta" : "message"), "reasoning_content");
        continue;
      }
      if (!c.streamed) {
        json_object* first = item(at(obj.get(), "content"), 0);
        EXPECT_EQ(text_at(first, "type"), "thinking") << frame;
        reasoning += text_at(first, "thinking");
        signature += text_at(first, "signature");
        continue;
      }
      json_object* delta = at(obj.get(), "delta");
      if (text_at(obj.get(), "type") == "content_block_start" &&
          text_at(at(obj.get(), "content_block"), "type") == "thinking") {
        EXPECT_EQ(int_at(obj.get(), "index"), 0) << "the thinking block comes first, as Anthropic sent it: " << frame;
      }
      if (text_at(delta, "type") == "thinking_delta") reasoning += text_at(delta, "thinking");
      if (text_at(delta, "type") == "signature_delta") signature += text_at(delta, "signature");
    }
    EXPECT_EQ(reasoning, "Think twice.");
    if (c.format == Format::anthropic) {
      EXPECT_EQ(signature, "sig/+==") << "the signature goes back to Anthropic whole";
    }

    auto lines = e2e::journal::wait_for_lines(*daemon_, ++journal_lines);
    ASSERT_EQ(lines.size(), journal_lines);
    EXPECT_EQ(text_at(parse(lines.back()).get(), "response"), "Hello") << lines.back();
    EXPECT_EQ(lines.back().find("twice"), std::string::npos) << "reasoning is not journalled: " << lines.back();
  }
}

// Across formats the request is translated: an OpenAI client's tool round
// trip reaches Anthropic as tool_use and tool_result blocks, an Anthropic
// client's as an OpenAI assistant call and tool message.
TEST_F(FormatsTest, ToolRoundTripAcrossFormats) {
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(fakes_->script(match_of(k_anthropic), reply_of(k_anthropic, Answer::text, false)));
  ASSERT_TRUE(fakes_->script(match_of(k_openai), reply_of(k_openai, Answer::text, false)));

  exchange(
      R"({"provider":"anthropic","reply":"full","format":"openai","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"weather?"},{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}}]},{"role":"tool","tool_call_id":"call_1","content":"sunny"}]})");
  exchange(
      R"({"provider":"openai","reply":"full","format":"anthropic","max_tokens":100,"system":"Be brief.","messages":[{"role":"user","content":"weather?"},{"role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"get_weather","input":{"city":"Paris"}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"sunny"}]}]})");

  auto received = fakes_->requests();
  ASSERT_EQ(received.size(), 2u);
  Json to_anthropic = parse(received[0].body);
  ASSERT_TRUE(to_anthropic) << received[0].body;
  EXPECT_NE(compact(at(to_anthropic.get(), "system")).find("Be brief."), std::string::npos) << received[0].body;
  json_object* turns = at(to_anthropic.get(), "messages");
  ASSERT_EQ(length(turns), 3u) << received[0].body;
  json_object* use = item(at(item(turns, 1), "content"), 0);
  EXPECT_EQ(text_at(use, "type"), "tool_use") << received[0].body;
  EXPECT_EQ(text_at(use, "id"), "call_1");
  EXPECT_EQ(compact(at(use, "input")), R"({"city":"Paris"})");
  json_object* result = item(at(item(turns, 2), "content"), 0);
  EXPECT_EQ(text_at(result, "type"), "tool_result") << received[0].body;
  EXPECT_EQ(text_at(result, "tool_use_id"), "call_1");

  Json to_openai = parse(received[1].body);
  ASSERT_TRUE(to_openai) << received[1].body;
  json_object* messages = at(to_openai.get(), "messages");
  ASSERT_EQ(length(messages), 4u) << received[1].body;
  EXPECT_EQ(text_at(item(messages, 0), "role"), "system");
  json_object* call = item(at(item(messages, 2), "tool_calls"), 0);
  EXPECT_EQ(text_at(call, "id"), "toolu_1") << received[1].body;
  EXPECT_EQ(normal_json(text_at(at(call, "function"), "arguments")), R"({"city":"Paris"})");
  json_object* tool_message = item(messages, 3);
  EXPECT_EQ(text_at(tool_message, "role"), "tool") << received[1].body;
  EXPECT_EQ(text_at(tool_message, "tool_call_id"), "toolu_1");
}

// A request that is none of its format, or names a format the daemon does
// not know, is refused before any provider is asked.
TEST_F(FormatsTest, RefusedRequests) {
  if (IsSkipped() || HasFatalFailure()) return;
  struct Case {
    std::string request;
    std::string expected_part;
  };
  const Case cases[] = {
      {R"({"provider":"anthropic","reply":"full","format":"anthropic","max_tokens":9,"messages":"hi"})",
       R"("type":"error","error":{"type":"invalid_request_error")"},
      {R"({"provider":"openai","reply":"full","format":"openai","messages":{}})", R"("divavo":{"status_code":400)"},
      {R"({"provider":"openai","reply":"full","format":"gemini","messages":[]})",
       R"({"error":"Unknown format: \"format\" is \"openai\", \"anthropic\" or \"responses\"","status_code":400})"},
      // Nothing is kept between requests: no earlier response to go on from,
      // and no storing where the provider cannot keep one.
      {R"({"provider":"openai","reply":"full","format":"responses","previous_response_id":"resp_0","input":"more"})",
       R"("divavo":{"status_code":400)"},
      {R"({"provider":"anthropic","reply":"full","format":"responses","store":true,"input":"hi"})",
       R"(\"store\": true needs a provider that keeps responses)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const auto frames = exchange(c.request);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_NE(frames[0].find(c.expected_part), std::string::npos) << frames[0];
  }
  EXPECT_TRUE(fakes_->requests().empty());
}

}  // namespace
