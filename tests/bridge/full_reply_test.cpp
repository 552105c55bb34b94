// The daemon's full replies in OpenAI's shapes, in-process: whole answers,
// streamed chunks as OpenAI's clients expect them, errors before and during
// a stream, and the statuses a provider's refusal becomes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/full_reply.h"
#include "bridge/json_text.h"

namespace {

using namespace bridge;

divavo_keys::key_lookup no_key(std::string_view) { return {}; }

chat_call full_call(bool stream, bool include_usage = false) {
  std::string body = R"({"model":"openai/gpt-4o","messages":[{"role":"user","content":"hi"}])";
  if (stream) body += R"(,"stream":true)";
  if (include_usage) body += R"(,"stream_options":{"include_usage":true})";
  body += "}";
  chat_call call = prepare_chat(body, no_key, frame_mode::full);
  EXPECT_FALSE(call.refusal);
  return call;
}

// The JSON of each "data:" event, in order; "[DONE]" kept as text.
std::vector<std::string> data_events(const std::string& events) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < events.size()) {
    const size_t end = events.find("\n\n", at);
    EXPECT_NE(end, std::string::npos) << "an event without its blank line: " << events.substr(at);
    if (end == std::string::npos) break;
    const std::string line = events.substr(at, end - at);
    EXPECT_EQ(line.rfind("data: ", 0), 0u) << line;
    out.push_back(line.substr(6));
    at = end + 2;
  }
  return out;
}

std::string at_path(const std::string& json, std::initializer_list<const char*> path) {
  JsonPtr root = parse_whole(json);
  json_object* o = root.get();
  for (const char* step : path) {
    if (o != nullptr && json_object_is_type(o, json_type_array)) {
      o = json_object_array_get_idx(o, static_cast<size_t>(std::atoi(step)));
    } else if (o == nullptr || !json_object_is_type(o, json_type_object) || !json_object_object_get_ex(o, step, &o)) {
      return "(absent)";
    }
  }
  if (o == nullptr) return "null";
  return json_object_is_type(o, json_type_string) ? string_of(o) : to_text(o);
}

TEST(FullRequest, AsksForTheFullReplyOnlyOfHttpProvidersAndRefusesSeveralChoices) {
  chat_call call = full_call(true, true);
  EXPECT_TRUE(call.full);
  EXPECT_EQ(call.frame_request,
            R"({"provider":"openai","model":"gpt-4o","messages":[{"role":"user","content":"hi"}],"stream":true,)"
            R"("reply":"full"})");
  for (const char* model : {"vaska", "riradud/mlx", "apple"}) {
    chat_call plain = prepare_chat(std::string(R"({"model":")") + model + R"(","messages":[],"stream":true})", no_key,
                                   frame_mode::full);
    EXPECT_FALSE(plain.full) << model;
    EXPECT_EQ(plain.frame_request.find("reply"), std::string::npos) << plain.frame_request;
    EXPECT_EQ(plain.frame_request.find("stream"), std::string::npos) << plain.frame_request;
  }
  // A client's own "reply" never reaches the daemon in plain mode.
  chat_call sneaky = prepare_chat(R"({"model":"groq","messages":[],"reply":"full"})", no_key);
  EXPECT_EQ(sneaky.frame_request, R"({"provider":"groq","messages":[]})");

  // One choice is all a reply carries; any other "n" would be billed for
  // choices nobody sees, whatever number form it takes.
  for (const char* n : {"3", "2.0", "2e0", "0", "-1", "1.5", "0.999", "99999999999999999999", "1e400", "\"2\"",
                        "\"1\"", "true", "[1]"}) {
    SCOPED_TRACE(n);
    chat_call many = prepare_chat(std::string(R"({"model":"openai","messages":[],"n":)") + n + "}", no_key);
    if (!many.refusal) {
      ADD_FAILURE() << "passed on";
      continue;
    }
    EXPECT_EQ(many.refusal->status, 400);
    EXPECT_NE(many.refusal->body.find("divavo returns one choice"), std::string::npos) << many.refusal->body;
  }
  chat_call three = prepare_chat(R"({"model":"openai","messages":[],"n":3})", no_key);
  ASSERT_TRUE(three.refusal);
  EXPECT_NE(three.refusal->body.find("'n' asks for 3 choices"), std::string::npos) << three.refusal->body;
  for (const char* n : {"1", "1.0", "1e0", "null"}) {
    SCOPED_TRACE(n);
    chat_call one = prepare_chat(std::string(R"({"model":"openai","messages":[],"n":)") + n + "}", no_key);
    EXPECT_FALSE(one.refusal) << one.refusal->body;
  }
}

TEST(FullReply, ProviderStatusesBecomeTheOnesOpenAIClientsTellApart) {
  const struct {
    int provider, answered;
    const char* type;
  } cases[] = {
      {400, 400, "invalid_request_error"}, {401, 401, "authentication_error"}, {403, 403, "permission_error"},
      {404, 404, "not_found_error"},       {409, 409, "invalid_request_error"}, {422, 422, "invalid_request_error"},
      {429, 429, "rate_limit_error"},      {402, 402, "invalid_request_error"}, {418, 400, "invalid_request_error"},
      {500, 502, "api_error"},
      {502, 502, "api_error"},             {503, 503, "api_error"},             {504, 504, "api_error"},
      {529, 502, "api_error"},             {0, 502, "api_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    http_answer a = provider_error_answer(c.provider, "Provider error: no", std::nullopt);
    EXPECT_EQ(a.status, c.answered);
    EXPECT_EQ(at_path(a.body, {"error", "type"}), c.type);
    EXPECT_EQ(at_path(a.body, {"error", "message"}), "Provider error: no");
    EXPECT_TRUE(a.headers.empty());
  }
  http_answer paused = provider_error_answer(429, "slow down", 17);
  ASSERT_EQ(paused.headers.size(), 1u);
  EXPECT_EQ(paused.headers[0], (std::pair<std::string, std::string>{"Retry-After", "17"}));
  EXPECT_EQ(at_path(paused.body, {"error", "code"}), "rate_limit_exceeded");
}

TEST(FullReply, AWholeAnswerBecomesOneCompletionWithToolCallsFinishReasonAndUsage) {
  full_reply text(full_call(false), "chatcmpl-1", 1700000000);
  // Pieces of a stream are not expected here, and would change nothing.
  EXPECT_FALSE(text.on_frame(R"({"delta":"ignored"})").last);
  reply_step step = text.on_frame(
      R"({"content":"Paris.","finish_reason":"length","usage":{"token_in":12,"token_out":3,"token_cached":8,)"
      R"("token_reasoning":2},"model":"gpt-4o-2024-08-06"})");
  ASSERT_TRUE(step.last);
  ASSERT_TRUE(step.answer);
  EXPECT_EQ(step.answer->status, 200);
  EXPECT_EQ(step.answer->body,
            R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"openai/gpt-4o",)"
            R"("choices":[{"index":0,"message":{"role":"assistant","content":"Paris."},"logprobs":null,)"
            R"("finish_reason":"length"}],"usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15,)"
            R"("prompt_tokens_details":{"cached_tokens":8},"completion_tokens_details":{"reasoning_tokens":2}}})");

  full_reply tools(full_call(false), "chatcmpl-2", 1);
  step = tools.on_frame(
      R"({"content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"weather",)"
      R"("arguments":"{\"city\":\"Oslo\"}"}}],"finish_reason":"tool_calls","usage":{"token_in":5,"token_out":7}})");
  ASSERT_TRUE(step.answer);
  EXPECT_EQ(at_path(step.answer->body, {"choices", "0", "message", "content"}), "null");
  EXPECT_EQ(at_path(step.answer->body, {"choices", "0", "message", "tool_calls", "0", "function", "arguments"}),
            R"({"city":"Oslo"})");
  EXPECT_EQ(at_path(step.answer->body, {"choices", "0", "finish_reason"}), "tool_calls");
  EXPECT_EQ(at_path(step.answer->body, {"usage", "prompt_tokens_details"}), "(absent)");
}

TEST(FullReply, AStreamIsChunkedAsOpenAISendsIt) {
  full_reply stream(full_call(true, true), "chatcmpl-s", 5);
  std::string events;
  reply_step first = stream.on_frame(R"({"delta":"Hel"})");
  EXPECT_TRUE(first.open_stream);
  EXPECT_FALSE(first.last);
  events += first.events;
  for (const char* frame : {R"({"delta":"lo"})", R"({"tool_call":{"index":0,"id":"call_a","name":"f","arguments":""}})",
                            R"({"tool_call":{"index":0,"arguments":"{\"x\":"}})",
                            R"({"tool_call":{"index":1,"id":"call_b","name":"g","arguments":"{}"}})",
                            R"({"tool_call":{"index":0,"arguments":"1}"}})"}) {
    reply_step step = stream.on_frame(frame);
    EXPECT_FALSE(step.open_stream) << frame;
    EXPECT_FALSE(step.last) << frame;
    events += step.events;
  }
  reply_step last = stream.on_frame(
      R"({"content":"Hello","tool_calls":[{"id":"call_a","type":"function","function":{"name":"f","arguments":"{\"x\":1}"}},)"
      R"({"id":"call_b","type":"function","function":{"name":"g","arguments":"{}"}}],"finish_reason":"tool_calls",)"
      R"("usage":{"token_in":4,"token_out":9}})");
  EXPECT_TRUE(last.last);
  EXPECT_FALSE(last.answer);
  events += last.events;

  std::vector<std::string> e = data_events(events);
  ASSERT_EQ(e.size(), 10u) << events;
  EXPECT_EQ(e[0], R"({"id":"chatcmpl-s","object":"chat.completion.chunk","created":5,"model":"openai/gpt-4o",)"
                  R"("choices":[{"index":0,"delta":{"role":"assistant","content":""},"logprobs":null,"finish_reason":null}]})");
  EXPECT_EQ(at_path(e[1], {"choices", "0", "delta"}), R"({"content":"Hel"})");
  EXPECT_EQ(at_path(e[2], {"choices", "0", "delta"}), R"({"content":"lo"})");
  // Id, type and name come with a call's first chunk only.
  EXPECT_EQ(at_path(e[3], {"choices", "0", "delta"}),
            R"({"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"f","arguments":""}}]})");
  EXPECT_EQ(at_path(e[4], {"choices", "0", "delta"}), R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"x\":"}}]})");
  EXPECT_EQ(at_path(e[5], {"choices", "0", "delta", "tool_calls", "0", "id"}), "call_b");
  EXPECT_EQ(at_path(e[6], {"choices", "0", "delta"}), R"({"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]})");
  // What came in pieces is not sent again with the finish.
  EXPECT_EQ(at_path(e[7], {"choices", "0"}), R"({"index":0,"delta":{},"logprobs":null,"finish_reason":"tool_calls"})");
  EXPECT_EQ(at_path(e[8], {"choices"}), "[]");
  EXPECT_EQ(at_path(e[8], {"usage"}), R"({"prompt_tokens":4,"completion_tokens":9,"total_tokens":13})");
  EXPECT_EQ(e[9], "[DONE]");
}

// Text chunks are the bulk of a stream and are written without building
// their JSON: byte for byte what the other chunks' writer gives, escapes
// included, with a model label and id that need escaping too.
TEST(FullReply, TextChunksAreTheChunkObjectByteForByte) {
  chat_call call = full_call(true);
  call.model_label = R"(local/"odd"\model/é)";
  full_reply stream(call, "chatcmpl-x", 1700000000);
  (void)stream.on_frame(R"({"delta":"first"})");
  for (const char* text : {R"(plain)", R"(a \"quote\" and a \\ backslash)", R"(slash / tab \t newline \n)",
                           R"(\u0001 control, é, \ud83d\ude00)"}) {
    reply_step step = stream.on_frame(std::string(R"({"delta":")") + text + R"("})");
    std::vector<std::string> e = data_events(step.events);
    ASSERT_EQ(e.size(), 1u) << step.events;
    JsonPtr parsed = parse_whole(std::string(R"({"delta":")") + text + R"("})");
    JsonPtr delta(json_object_new_object());
    json_object_object_add(delta.get(), "content", json_object_get(member(parsed.get(), "delta")));
    JsonPtr choice(json_object_new_object());
    json_object_object_add(choice.get(), "index", json_object_new_int(0));
    json_object_object_add(choice.get(), "delta", delta.release());
    json_object_object_add(choice.get(), "logprobs", nullptr);
    json_object_object_add(choice.get(), "finish_reason", nullptr);
    JsonPtr choices(json_object_new_array());
    json_object_array_add(choices.get(), choice.release());
    JsonPtr chunk(json_object_new_object());
    json_object_object_add(chunk.get(), "id", json_object_new_string("chatcmpl-x"));
    json_object_object_add(chunk.get(), "object", json_object_new_string("chat.completion.chunk"));
    json_object_object_add(chunk.get(), "created", json_object_new_int64(1700000000));
    json_object_object_add(chunk.get(), "model", new_string(call.model_label));
    json_object_object_add(chunk.get(), "choices", choices.release());
    EXPECT_EQ(e[0], to_text(chunk.get())) << text;
  }
}

TEST(FullReply, AStreamWhoseAnswerCameWholeStillCarriesItAndOmitsUnaskedUsage) {
  full_reply stream(full_call(true), "chatcmpl-w", 5);
  reply_step step = stream.on_frame(R"({"content":"all at once","finish_reason":"stop","usage":{"token_in":1,"token_out":3}})");
  EXPECT_TRUE(step.open_stream);
  EXPECT_TRUE(step.last);
  std::vector<std::string> e = data_events(step.events);
  ASSERT_EQ(e.size(), 4u) << step.events;
  EXPECT_EQ(at_path(e[0], {"choices", "0", "delta", "role"}), "assistant");
  EXPECT_EQ(at_path(e[1], {"choices", "0", "delta", "content"}), "all at once");
  EXPECT_EQ(at_path(e[2], {"choices", "0", "finish_reason"}), "stop");
  EXPECT_EQ(e[3], "[DONE]");
}

TEST(FullReply, ErrorsAreStatusesBeforeTheStreamAndEventsWithoutDoneInIt) {
  full_reply before(full_call(true), "c", 1);
  reply_step refused = before.on_frame(R"({"error":"Provider error: slow down","status_code":429,"retry_after":30})");
  ASSERT_TRUE(refused.answer);
  EXPECT_TRUE(refused.last);
  EXPECT_EQ(refused.answer->status, 429);
  EXPECT_EQ(refused.answer->headers.at(0).second, "30");
  EXPECT_EQ(at_path(refused.answer->body, {"error", "type"}), "rate_limit_error");

  full_reply during(full_call(true), "c", 1);
  ASSERT_TRUE(during.on_frame(R"({"delta":"partial"})").open_stream);
  reply_step cut = during.on_frame(R"({"error":"Provider error: overloaded","status_code":529})");
  EXPECT_TRUE(cut.last);
  EXPECT_FALSE(cut.answer);
  std::vector<std::string> e = data_events(cut.events);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(at_path(e[0], {"error", "message"}), "Provider error: overloaded");
  EXPECT_EQ(at_path(e[0], {"error", "type"}), "api_error");

  // The daemon hanging up before the last frame is never a complete answer.
  full_reply dropped(full_call(true), "c", 1);
  ASSERT_TRUE(dropped.on_frame(R"({"delta":"partial"})").open_stream);
  client_tool::exchange_result gone;
  gone.status = client_tool::exchange_status::truncated_reply;
  gone.detail = "before its last frame";
  reply_step ended = dropped.on_failure(gone);
  EXPECT_TRUE(ended.last);
  EXPECT_EQ(ended.events.find("[DONE]"), std::string::npos);
  EXPECT_NE(ended.events.find("divavo closed the connection in the middle of its reply"), std::string::npos);

  // Before any frame, a failed exchange is the plain reply's HTTP error.
  full_reply unanswered(full_call(false), "c", 1);
  client_tool::exchange_result down;
  down.status = client_tool::exchange_status::not_running;
  reply_step none = unanswered.on_failure(down);
  ASSERT_TRUE(none.answer);
  EXPECT_EQ(none.answer->status, 503);
  full_reply garbled(full_call(false), "c", 1);
  reply_step bad = garbled.on_frame("not json");
  ASSERT_TRUE(bad.answer);
  EXPECT_EQ(bad.answer->status, 502);
}

}  // namespace
