// The chat-completions front in-process: which rows are asked in OpenAI's
// own format and which for the plain reply, what the frame request carries,
// the choices it refuses, and the statuses a provider's refusal becomes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/api_errors.h"
#include "bridge/chat_front.h"
#include "bridge/json_text.h"

namespace {

using namespace bridge;

front_context context_with_key(std::optional<std::string> key) {
  front_context context;
  context.find_key = [key](std::string_view) {
    divavo_keys::key_lookup found;
    found.key = key;
    return found;
  };
  context.completion_id = "chatcmpl-bridge";
  return context;
}

front_call chat(const std::string& body, std::optional<std::string> key = std::nullopt) {
  front_request request;
  request.body = body;
  return chat_front(request, context_with_key(std::move(key)));
}

std::string member_text(const std::string& json, const char* name) {
  JsonPtr root = parse_whole(json);
  json_object* m = member(root.get(), name);
  return m == nullptr ? "<none>" : json_object_is_type(m, json_type_string) ? string_of(m) : to_text(m);
}

TEST(ChatFront, HttpRowsAreAskedInOpenAIsFormatAndTheirChunksHandedOnAsTheyCome) {
  front_call call = chat(R"({"model":"openai/gpt-4o","messages":[{"role":"user","content":"hi"}],"stream":true,)"
                         R"("stream_options":{"include_usage":true},"token":"stolen","format":"anthropic",)"
                         R"("tools":[{"type":"function","function":{"name":"f"}}]})",
                         "sk-env");
  ASSERT_FALSE(call.answer);
  EXPECT_EQ(call.frame_request,
            R"({"provider":"openai","model":"gpt-4o","reply":"full","format":"openai",)"
            R"("messages":[{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":true},)"
            R"("tools":[{"type":"function","function":{"name":"f"}}],"token":"sk-env"})");
  // The daemon's chunks leave byte for byte, the stream ending after the
  // usage chunk the client asked for.
  const std::string chunk = R"({"id":"chatcmpl-up","object":"chat.completion.chunk","model":"gpt-4o-2024-08-06",)"
                            R"("choices":[{"index":0,"delta":{"content":"a \/ é"},"finish_reason":null}],"usage":null})";
  const std::string finish = R"({"id":"chatcmpl-up","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})";
  const std::string usage = R"({"id":"chatcmpl-up","choices":[],"usage":{"prompt_tokens":3}})";
  std::string events;
  for (const std::string& frame : {chunk, finish}) {
    reply_step step = call.reader->on_frame(frame);
    EXPECT_FALSE(step.last);
    events += step.events;
  }
  reply_step last = call.reader->on_frame(usage);
  EXPECT_TRUE(last.last);
  events += last.events;
  EXPECT_EQ(events, "data: " + chunk + "\n\ndata: " + finish + "\n\ndata: " + usage + "\n\ndata: [DONE]\n\n");

  // A whole answer is the daemon's chat.completion as it stands.
  call = chat(R"({"model":"ollama/qwen3:8b","messages":[]})");
  EXPECT_EQ(member_text(call.frame_request, "format"), "openai");
  reply_step whole = call.reader->on_frame(R"({"object":"chat.completion","model":"qwen3:8b"})");
  ASSERT_TRUE(whole.answer);
  EXPECT_EQ(whole.answer->body, R"({"object":"chat.completion","model":"qwen3:8b"})");

  // Rows whose answers the daemon relays get the plain request, with no
  // stream and no format, and the bridge's own completion.
  for (const char* model : {"vaska", "riradud/mlx", "apple"}) {
    SCOPED_TRACE(model);
    call = chat(std::string(R"({"model":")") + model + R"(","messages":[],"stream":true,"reply":"full"})");
    ASSERT_FALSE(call.answer);
    for (const char* name : {"reply", "format", "stream"}) EXPECT_EQ(member_text(call.frame_request, name), "<none>");
    reply_step plain = call.reader->on_frame(R"({"content":"hi"})");
    ASSERT_TRUE(plain.answer);
    EXPECT_NE(plain.answer->body.find(R"("id":"chatcmpl-bridge")"), std::string::npos) << plain.answer->body;
  }
}

TEST(ChatFront, RefusesWhatNoRowCanAnswer) {
  for (const char* body : {R"({"messages":[]})", R"({"model":"openai"})", R"({"model":"nobody/x","messages":[]})",
                           "[1]", "not json"}) {
    SCOPED_TRACE(body);
    front_call call = chat(body);
    ASSERT_TRUE(call.answer);
    EXPECT_EQ(call.answer->status, 400);
  }
  // One choice is all a reply carries; any other "n" would be billed for
  // choices nobody sees, whatever number form it takes, and whichever row.
  for (const char* model : {"openai", "vaska"}) {
    for (const char* n : {"3", "2.0", "2e0", "0", "-1", "1.5", "0.999", "99999999999999999999", "1e400", "\"2\"",
                          "\"1\"", "true", "[1]"}) {
      SCOPED_TRACE(std::string(model) + " n=" + n);
      front_call many = chat(std::string(R"({"model":")") + model + R"(","messages":[],"n":)" + n + "}");
      if (!many.answer) {
        ADD_FAILURE() << "passed on";
        continue;
      }
      EXPECT_EQ(many.answer->status, 400);
      EXPECT_NE(many.answer->body.find("divavo returns one choice"), std::string::npos) << many.answer->body;
    }
  }
  front_call three = chat(R"({"model":"openai","messages":[],"n":3})");
  ASSERT_TRUE(three.answer);
  EXPECT_NE(three.answer->body.find("'n' asks for 3 choices"), std::string::npos) << three.answer->body;
  for (const char* n : {"1", "1.0", "1e0", "null"}) {
    SCOPED_TRACE(n);
    front_call one = chat(std::string(R"({"model":"openai","messages":[],"n":)") + n + "}");
    EXPECT_FALSE(one.answer) << one.answer->body;
  }
}

// The daemon's OpenAI error before the stream: the status OpenAI's clients
// tell apart, Retry-After when the provider asked for a pause, and the error
// object without divavo's member.
TEST(ChatFront, ProviderStatusesBecomeTheOnesOpenAIClientsTellApart) {
  const struct {
    int provider, answered;
  } cases[] = {
      {400, 400}, {401, 401}, {402, 402}, {403, 403}, {404, 404}, {409, 409}, {422, 422}, {429, 429},
      {418, 400}, {500, 502}, {502, 502}, {503, 503}, {504, 504}, {529, 502}, {0, 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    front_call call = chat(R"({"model":"openai/gpt-4o","messages":[],"stream":true})");
    const std::string frame = R"({"error":{"message":"no","type":"server_error","param":null,"code":null},)"
                              R"("divavo":{"status_code":)" +
                              std::to_string(c.provider) + (c.provider == 429 ? R"(,"retry_after":17}})" : "}}");
    reply_step step = call.reader->on_frame(frame);
    ASSERT_TRUE(step.answer);
    EXPECT_TRUE(step.last);
    EXPECT_EQ(step.answer->status, c.answered);
    EXPECT_EQ(step.answer->body, R"({"error":{"message":"no","type":"server_error","param":null,"code":null}})");
    if (c.provider == 429) {
      ASSERT_EQ(step.answer->headers.size(), 1u);
      EXPECT_EQ(step.answer->headers[0], (std::pair<std::string, std::string>{"Retry-After", "17"}));
    } else {
      EXPECT_TRUE(step.answer->headers.empty());
    }
  }
}

}  // namespace
