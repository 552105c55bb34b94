// The fronts in-process: the route table's lookups and refusals, the frame
// requests each front sends the daemon, and how a format's frames leave as
// HTTP (whole, as server-sent events, and as errors before and during a
// stream).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/format_reply.h"
#include "bridge/front_request.h"
#include "bridge/json_text.h"
#include "bridge/messages_front.h"
#include "bridge/route_table.h"

namespace {

using namespace bridge;

front_context context_with_key(std::optional<std::string> key = std::nullopt) {
  front_context context;
  context.find_key = [key](std::string_view) {
    divavo_keys::key_lookup found;
    found.key = key;
    return found;
  };
  return context;
}

std::string member_text(const std::string& json, const char* a, const char* b = nullptr) {
  JsonPtr root = parse_whole(json);
  json_object* m = member(root.get(), a);
  if (b != nullptr) m = member(m, b);
  return m == nullptr ? "<none>" : json_object_is_type(m, json_type_string) ? string_of(m) : to_text(m);
}

TEST(RouteTable, LooksUpPathsAndRefusesFromTheSameRows) {
  const struct {
    const char* method;
    const char* path;
    int status;  // 0: routed
    const char* id_or_allow;
  } cases[] = {
      {"POST", "/v1/messages", 0, ""},
      {"POST", "/v1/messages/count_tokens", 0, ""},
      {"GET", "/v1/models/openrouter/meta-llama/llama-3", 0, "openrouter/meta-llama/llama-3"},
      {"GET", "/v1/responses/resp_12", 0, "resp_12"},
      {"HEAD", "/v1/models", 0, ""},
      {"GET", "/v1/responses/resp_12/input_items", 404, ""},
      {"GET", "/v1/models/", 404, ""},
      {"GET", "/v1/messages", 405, "POST"},
      {"PUT", "/v1/models", 405, "GET, HEAD"},
      {"DELETE", "/v1/responses/resp_1", 405, "GET"},
      {"POST", "/v2/messages", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    route_match m = route(c.method, c.path);
    if (c.status == 0) {
      ASSERT_NE(m.row, nullptr);
      EXPECT_EQ(m.id, c.id_or_allow);
      continue;
    }
    ASSERT_TRUE(m.refusal);
    EXPECT_EQ(m.refusal->status, c.status);
    if (c.status == 405) {
      ASSERT_EQ(m.refusal->headers.size(), 1u);
      EXPECT_EQ(m.refusal->headers[0].second, c.id_or_allow);
    } else {
      // Every served path is named once.
      for (const route_row& row : route_rows()) {
        if (std::string(row.method) == "HEAD") continue;
        EXPECT_NE(m.refusal->body.find(std::string(row.method) + " " + row.path), std::string::npos) << row.path;
      }
    }
  }
  // Anthropic's paths refuse in Anthropic's shape.
  EXPECT_EQ(member_text(route("GET", "/v1/messages").refusal->body, "type"), "error");
  EXPECT_EQ(family_of_path("/v1/messages/count_tokens"), api_family::anthropic);
}

// Which row a model names for each API, and what is refused.
TEST(Fronts, ModelsChooseTheRow) {
  const struct {
    const char* model;
    api_family family;
    int status;  // 0: accepted
    const char* provider;
    const char* model_name;
  } cases[] = {
      {"claude-sonnet-4-5", api_family::anthropic, 0, "anthropic", "claude-sonnet-4-5"},
      {"anthropic/claude-x", api_family::anthropic, 0, "anthropic", "claude-x"},
      {"ollama/qwen3:8b", api_family::anthropic, 0, "ollama", "qwen3:8b"},
      {"groq", api_family::anthropic, 0, "groq", ""},
      {"gpt-4o", api_family::anthropic, 404, "", ""},
      {"claude-x", api_family::openai, 400, "", ""},
      {"nobody/model", api_family::anthropic, 404, "", ""},
      {"vaska/zai", api_family::openai, 400, "", ""},  // the hosted service answers chat completions only
      {"apple", api_family::anthropic, 400, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    JsonPtr body = parse_whole(std::string(R"({"model":")") + c.model + "\"}");
    model_target t = resolve_model(body.get(), c.family);
    if (c.status != 0) {
      ASSERT_TRUE(t.refusal);
      EXPECT_EQ(t.refusal->status, c.status);
      if (c.status == 404) {
        EXPECT_NE(t.refusal->body.find("PROVIDER/MODEL"), std::string::npos) << t.refusal->body;
      }
      continue;
    }
    EXPECT_FALSE(t.refusal);
    EXPECT_EQ(t.provider, c.provider);
    EXPECT_EQ(t.model, c.model_name);
  }
}

// The frame keeps the client's members and adds the daemon's; members that
// would change what the daemon does, or whose key it uses, are dropped.
TEST(Fronts, FrameRequestsCarryTheFormatTheKeyAndAnthropicsHeaders) {
  front_request request;
  request.body = R"({"model":"claude-x","max_tokens":9,"stream":true,"messages":[],"token":"stolen","provider":"openai",)"
                 R"("kind":"command","headers":{"x":"y"},"metadata":{"user_id":"u"}})";
  request.header = [](const char* name) -> const char* {
    return std::string(name) == "anthropic-beta" ? "tools-2026" : nullptr;
  };
  front_call call = route("POST", "/v1/messages").row->front(request, context_with_key("sk-ant"));
  ASSERT_FALSE(call.answer);
  const std::string& f = call.frame_request;
  EXPECT_EQ(member_text(f, "provider"), "anthropic");
  EXPECT_EQ(member_text(f, "model"), "claude-x");
  EXPECT_EQ(member_text(f, "reply"), "full");
  EXPECT_EQ(member_text(f, "format"), "anthropic");
  EXPECT_EQ(member_text(f, "token"), "sk-ant");
  EXPECT_EQ(member_text(f, "kind"), "<none>");
  EXPECT_EQ(member_text(f, "headers"), R"({"anthropic-beta":"tools-2026"})");
  EXPECT_EQ(member_text(f, "metadata", "user_id"), "u");
  EXPECT_EQ(member_text(f, "stream"), "true");

  request.body = R"({"model":"openai/text-embedding-3-small","input":["a"],"encoding_format":"base64"})";
  call = route("POST", "/v1/embeddings").row->front(request, context_with_key());
  EXPECT_EQ(member_text(call.frame_request, "kind"), "embeddings");
  EXPECT_EQ(member_text(call.frame_request, "reply"), "<none>");
  EXPECT_EQ(member_text(call.frame_request, "token"), "<none>");
  EXPECT_EQ(member_text(call.frame_request, "encoding_format"), "base64");

  request.body = R"({"model":"claude-x","messages":[]})";
  call = route("POST", "/v1/messages/count_tokens").row->front(request, context_with_key());
  EXPECT_EQ(member_text(call.frame_request, "kind"), "count_tokens");
  EXPECT_EQ(member_text(call.frame_request, "format"), "anthropic");
}

struct stream_run {
  std::optional<http_answer> answer;
  bool opened = false;
  std::string events;
  bool ended = false;
};

stream_run feed(format_reply& reader, const std::vector<std::string>& frames) {
  stream_run run;
  for (const std::string& frame : frames) {
    reply_step step = reader.on_frame(frame);
    run.opened = run.opened || step.open_stream;
    run.events += step.events;
    if (step.answer) run.answer = step.answer;
    if (step.last) {
      run.ended = true;
      break;
    }
  }
  return run;
}

TEST(FormatReply, FramesLeaveInTheirAPIsFraming) {
  const std::string chunk = R"({"object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"Hi"},"finish_reason":null}]})";
  const std::string finish = R"({"object":"chat.completion.chunk","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})";
  const std::string usage = R"({"object":"chat.completion.chunk","choices":[],"usage":{"prompt_tokens":1}})";
  {
    SCOPED_TRACE("OpenAI chunks end at the finish, or after the usage chunk when asked for");
    format_reply plain(answer_format::openai, true);
    stream_run run = feed(plain, {chunk, finish});
    EXPECT_TRUE(run.opened && run.ended);
    EXPECT_EQ(run.events, "data: " + chunk + "\n\ndata: " + finish + "\n\ndata: [DONE]\n\n");
    format_reply with_usage(answer_format::openai, true, true);
    run = feed(with_usage, {chunk, finish});
    EXPECT_FALSE(run.ended);
    run = feed(with_usage, {usage});
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.events, "data: " + usage + "\n\ndata: [DONE]\n\n");
    // A usage chunk that never comes: the stream still ends complete.
    format_reply waiting(answer_format::openai, true, true);
    (void)feed(waiting, {chunk, finish});
    client_tool::exchange_result closed;
    closed.status = client_tool::exchange_status::truncated_reply;
    closed.detail = "before its last frame";
    EXPECT_EQ(waiting.on_failure(closed).events, "data: [DONE]\n\n");
  }
  {
    SCOPED_TRACE("Anthropic's events are named by their type and end at message_stop");
    format_reply reader(answer_format::anthropic, true);
    stream_run run = feed(reader, {R"({"type":"message_start","message":{}})", R"({"type":"message_stop"})"});
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.events, "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{}}\n\n"
                          "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
  }
  {
    SCOPED_TRACE("Responses end at response.completed, and a whole answer is the frame itself");
    format_reply reader(answer_format::responses, true);
    stream_run run = feed(reader, {R"({"type":"response.created","sequence_number":0})",
                                   R"({"type":"response.completed","sequence_number":1})"});
    EXPECT_TRUE(run.ended);
    EXPECT_NE(run.events.find("event: response.completed\ndata: "), std::string::npos);
    format_reply whole(answer_format::responses, false);
    run = feed(whole, {R"({"object":"response","status":"completed"})"});
    ASSERT_TRUE(run.answer);
    EXPECT_EQ(run.answer->status, 200);
    EXPECT_EQ(run.answer->body, R"({"object":"response","status":"completed"})");
  }
  {
    SCOPED_TRACE("a large whole answer is handed on unparsed, and a large error is still one");
    const std::string numbers(200 * 1024, '1');
    const std::string batch = R"({"object":"list","data":[{"embedding":[)" + numbers + "]}]}";
    format_reply whole(answer_format::openai, false);
    stream_run run = feed(whole, {batch});
    ASSERT_TRUE(run.answer);
    EXPECT_EQ(run.answer->status, 200);
    EXPECT_EQ(run.answer->body, batch);
    format_reply refused(answer_format::openai, false);
    run = feed(refused, {R"({"error":{"message":")" + numbers + R"("},"divavo":{"status_code":429}})"});
    ASSERT_TRUE(run.answer);
    EXPECT_EQ(run.answer->status, 429);
  }
}

// Mid-stream an OpenAI chunk is read by its outline, not parsed: what a
// text says never ends the stream, and only choice 0's finish or a non-null
// error does, however the chunk is spaced.
TEST(FormatReply, OpenAIChunksEndAtTheirFinishNotAtWhatTheirTextSays) {
  const std::string opening = R"({"choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})";
  const struct {
    const char* name;
    std::string chunk;
    bool ends;
  } cases[] = {
    {"a text naming a finish and an error",
     R"({"choices":[{"index":0,"delta":{"content":""finish_reason":"stop","error":{}"},"finish_reason":null}]})", false},
    {"an error member that is null", R"({"error":null,"choices":[{"index":0,"delta":{},"finish_reason":null}]})", false},
    {"a finish on a later choice only",
     R"({"choices":[{"index":0,"delta":{},"finish_reason":null},{"index":1,"delta":{},"finish_reason":"stop"}]})", false},
    {"a finish reason that is no string", R"({"choices":[{"index":0,"delta":{},"finish_reason":1}]})", true},
    {"a spaced finish", R"( { "choices" : [ { "index" : 0 , "finish_reason" : "length" } ] } )", true},
    {"the last of two finish members",
     R"({"choices":[{"index":0,"finish_reason":"stop","finish_reason":null}]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    format_reply reader(answer_format::openai, true);
    stream_run run = feed(reader, {opening, c.chunk});
    EXPECT_EQ(run.ended, c.ends);
    EXPECT_EQ(run.events, "data: " + opening + "\n\ndata: " + c.chunk + "\n\n" + (c.ends ? "data: [DONE]\n\n" : ""));
  }
  {
    SCOPED_TRACE("an error chunk ends the stream without [DONE]; a chunk that is no object is divavo's fault");
    format_reply failing(answer_format::openai, true);
    const std::string error = R"({"error":{"message":"over","type":"server_error"}})";
    stream_run run = feed(failing, {opening, error});
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.events, "data: " + opening + "\n\ndata: " + error + "\n\n");
    format_reply broken(answer_format::openai, true);
    run = feed(broken, {opening, R"({"choices":[)"});
    EXPECT_TRUE(run.ended);
    EXPECT_NE(run.events.find("divavo's reply holds no answer"), std::string::npos);
  }
}

// Before the stream: an HTTP error with the frame's status, Retry-After and
// the API's own error object (without divavo's member). During it: the
// format's error event, for OpenAI without [DONE].
TEST(FormatReply, ErrorsBeforeAndDuringAStream) {
  const struct {
    answer_format format;
    const char* frame;
    int status;
    const char* body;
  } before[] = {
      {answer_format::anthropic,
       R"({"type":"error","error":{"type":"rate_limit_error","message":"Slow"},"divavo":{"status_code":429,"retry_after":7}})",
       429, R"({"type":"error","error":{"type":"rate_limit_error","message":"Slow"}})"},
      {answer_format::anthropic, R"({"type":"error","error":{"type":"overloaded_error","message":"Busy"},"divavo":{"status_code":529}})",
       529, R"({"type":"error","error":{"type":"overloaded_error","message":"Busy"}})"},
      {answer_format::responses,
       R"({"type":"error","code":"rate_limit_exceeded","message":"Slow","param":null,"sequence_number":0,"divavo":{"status_code":429,"retry_after":7}})",
       429, R"({"error":{"message":"Slow","type":"rate_limit_error","param":null,"code":"rate_limit_exceeded"}})"},
      {answer_format::openai, R"({"error":"Unknown format","status_code":400})", 400,
       R"({"error":{"message":"Unknown format","type":"invalid_request_error","param":null,"code":null}})"},
      {answer_format::openai, R"({"error":{"message":"down","type":"api_error"},"divavo":{"status_code":0}})", 502,
       R"({"error":{"message":"down","type":"api_error"}})"},
  };
  for (const auto& c : before) {
    SCOPED_TRACE(c.frame);
    format_reply reader(c.format, true);
    stream_run run = feed(reader, {c.frame});
    ASSERT_TRUE(run.answer);
    EXPECT_FALSE(run.opened);
    EXPECT_EQ(run.answer->status, c.status);
    EXPECT_EQ(run.answer->body, c.body);
    const bool has_pause = std::string(c.frame).find("retry_after") != std::string::npos;
    EXPECT_EQ(run.answer->headers.size(), has_pause ? 1u : 0u);
    if (has_pause) {
      EXPECT_EQ(run.answer->headers[0], (std::pair<std::string, std::string>{"Retry-After", "7"}));
    }
  }

  client_tool::exchange_result cut;
  cut.status = client_tool::exchange_status::truncated_reply;
  cut.detail = "in the length prefix";
  format_reply anthropic(answer_format::anthropic, true);
  (void)feed(anthropic, {R"({"type":"message_start","message":{}})"});
  reply_step step = anthropic.on_failure(cut);
  EXPECT_TRUE(step.last);
  EXPECT_EQ(step.events.rfind("event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"api_error\"", 0), 0u)
      << step.events;
  format_reply responses(answer_format::responses, true);
  (void)feed(responses, {R"({"type":"response.created","sequence_number":4})"});
  step = responses.on_failure(cut);
  EXPECT_NE(step.events.find(R"("sequence_number":5)"), std::string::npos) << step.events;
  format_reply openai(answer_format::openai, true);
  stream_run run = feed(openai, {R"({"object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"x"}}]})",
                                 R"({"error":{"message":"cut"},"divavo":{"status_code":0}})"});
  EXPECT_TRUE(run.ended);
  EXPECT_EQ(run.events.find("[DONE]"), std::string::npos) << run.events;
}

}  // namespace
