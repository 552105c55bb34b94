// The bridge's Anthropic Messages, Responses, embeddings and models paths,
// driven by real clients (api_clients.js: @anthropic-ai/sdk, the `openai`
// package and the AI SDK's default OpenAI provider) through the built bridge
// and the real daemon, against fake providers answering in each dialect.
#include <strings.h>

#include <algorithm>

#include "bridge_fixture.h"

namespace {

using namespace bridge_test;
using namespace std::chrono_literals;
using tools_test::tool_run;

const e2e::ProviderMatch k_anthropic_messages{"api.anthropic.com", 443, "/v1/messages", "POST"};
const e2e::ProviderMatch k_openai_responses{"api.openai.com", 443, "/v1/responses", "POST"};

e2e::ProviderReply in_dialect() {
  e2e::ProviderReply reply;
  reply.speaks_dialect = true;
  return reply;
}

std::string sse(const std::string& name, const std::string& data) {
  return (name.empty() ? "" : "event: " + name + "\n") + "data: " + data + "\n\n";
}

class FrontsTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Every provider answers as itself unless a test scripts otherwise.
    ASSERT_TRUE(fakes_->script({}, in_dialect()));
  }

  tool_run api_case(const std::string& name, std::vector<std::string> env = {}) const {
    return node_case("api_clients.js", name, std::move(env));
  }

  std::vector<e2e::RecordedRequest> requests_at(const e2e::ProviderMatch& m) {
    std::vector<e2e::RecordedRequest> found;
    for (const e2e::RecordedRequest& r : fakes_->requests()) {
      if (r.host == m.host && r.path == m.path && r.method == m.method) found.push_back(r);
    }
    return found;
  }

  bool provider_streams_all_closed() {
    return e2e::wait_until(
        [&] {
          auto census = fakes_->http2_census();
          return census && census->open_streams == 0;
        },
        5s);
  }
};

// Claude's own client, whole, streamed, with a tool round trip and through
// its beta road: a bare claude- model goes to the anthropic row with the
// bridge's key for it, never the bridge token the client sent as x-api-key.
TEST_F(FrontsTest, AnthropicClientThroughMessages) {
  ASSERT_NO_FATAL_FAILURE(start_bridge({}, {"ANTHROPIC_API_KEY=sk-ant-from-env"}));
  for (const char* name : {"messages_create", "messages_stream", "messages_tool_round_trip", "messages_beta"}) {
    SCOPED_TRACE(name);
    tool_run r = api_case(name);
    EXPECT_EQ(r.status, 0) << describe(r);
  }
  std::vector<e2e::RecordedRequest> seen = requests_at(k_anthropic_messages);
  ASSERT_EQ(seen.size(), 7u);
  for (const e2e::RecordedRequest& q : seen) {
    EXPECT_EQ(q.header("x-api-key").value_or(""), "sk-ant-from-env");
    // The version the client speaks, once, in place of the daemon's default.
    EXPECT_EQ(std::count_if(q.headers.begin(), q.headers.end(),
                            [](const auto& h) { return strcasecmp(h.first.c_str(), "anthropic-version") == 0; }),
              1);
    EXPECT_NE(q.header("anthropic-version").value_or("2023-06-01"), "2023-06-01");
    EXPECT_NE(q.body.find(R"("model":"claude-test")"), std::string::npos) << q.body;
  }
  EXPECT_EQ(seen.back().header("anthropic-beta").value_or(""), "fake-feature-2026-01-01");
  EXPECT_FALSE(seen.front().header("anthropic-beta").has_value());
  EXPECT_NE(seen.back().body.find(R"("messages":[{"role":"user","content":"beta hello"}])"), std::string::npos)
      << seen.back().body;
  EXPECT_EQ(seen.back().body.find("\"headers\""), std::string::npos) << "the daemon's member reached the provider";
}

// OpenAI's Responses client, at OpenAI's own Responses endpoint and at a
// local server that speaks only chat completions.
TEST_F(FrontsTest, OpenAIClientThroughResponses) {
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  for (const char* model : {"openai/gpt-4o", "llmstudio/local-model"}) {
    for (const char* name : {"responses_create", "responses_stream", "responses_tool_round_trip", "responses_errors"}) {
      SCOPED_TRACE(std::string(model) + " " + name);
      tool_run r = api_case(name, {std::string("MODEL=") + model});
      EXPECT_EQ(r.status, 0) << describe(r);
    }
  }
  EXPECT_EQ(requests_at(k_openai_responses).size(), 4u);
  EXPECT_EQ(requests_at({"127.0.0.1", 1234, "/v1/chat/completions", "POST"}).size(), 4u);
}

TEST_F(FrontsTest, AiSdkDefaultOpenAIProviderCallsToolsAndStreams) {
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  tool_run r = api_case("ai_sdk_responses", {"MODEL=openai/gpt-4o"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(requests_at(k_openai_responses).size(), 3u) << "two steps and one stream";
}

// For each front: a provider's refusal keeps its status, shape and
// Retry-After; a stream that breaks is an error for the client after the
// text it got; and a client that hangs up resets the provider's stream.
TEST_F(FrontsTest, ProviderErrorsBrokenStreamsAndHangUps) {
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  e2e::ProviderReply limited_anthropic =
      reply_with(429, R"({"type":"error","error":{"type":"rate_limit_error","message":"Slow down"}})");
  limited_anthropic.headers.emplace_back("Retry-After", "7");
  e2e::ProviderReply limited_openai = reply_with(429, R"({"error":{"message":"Slow down","type":"rate_limit_error"}})");
  limited_openai.headers.emplace_back("Retry-After", "7");

  e2e::ProviderReply broken_anthropic;
  broken_anthropic.stream = e2e::ProviderReply::Stream{
      {sse("message_start",
           R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant","model":"claude-test","content":[],"usage":{"input_tokens":3,"output_tokens":1}}})"),
       sse("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
       sse("content_block_delta",
           R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Once"}})")}};
  broken_anthropic.stream->reset_at_end = true;
  broken_anthropic.stream->gap_ms = 50;
  e2e::ProviderReply broken_responses;
  broken_responses.stream = e2e::ProviderReply::Stream{
      {sse("response.created",
           R"({"type":"response.created","sequence_number":0,"response":{"id":"r","object":"response","status":"in_progress","output":[]}})"),
       sse("response.output_item.added",
           R"({"type":"response.output_item.added","sequence_number":1,"output_index":0,"item":{"type":"message","id":"msg_1","status":"in_progress","role":"assistant","content":[]}})"),
       sse("response.content_part.added",
           R"({"type":"response.content_part.added","sequence_number":2,"item_id":"msg_1","output_index":0,"content_index":0,"part":{"type":"output_text","text":""}})"),
       sse("response.output_text.delta",
           R"({"type":"response.output_text.delta","sequence_number":3,"item_id":"msg_1","output_index":0,"content_index":0,"delta":"Once"})")}};
  broken_responses.stream->reset_at_end = true;
  broken_responses.stream->gap_ms = 50;
  e2e::ProviderReply endless_anthropic = broken_anthropic;
  endless_anthropic.stream->reset_at_end = false;
  endless_anthropic.stream->hold = true;
  e2e::ProviderReply endless_responses = broken_responses;
  endless_responses.stream->reset_at_end = false;
  endless_responses.stream->hold = true;

  const struct {
    const char* front;
    e2e::ProviderMatch match;
    e2e::ProviderReply limited, broken, endless;
    const char* model;
  } fronts[] = {
      {"messages", k_anthropic_messages, limited_anthropic, broken_anthropic, endless_anthropic, "claude-test"},
      {"responses", k_openai_responses, limited_openai, broken_responses, endless_responses, "openai/gpt-4o"},
  };
  for (const auto& f : fronts) {
    const std::string model = std::string("MODEL=") + f.model;
    {
      SCOPED_TRACE(std::string(f.front) + ": provider error");
      ASSERT_TRUE(fakes_->script(f.match, f.limited));
      tool_run r = api_case(std::string(f.front) + "_rate_limited", {model});
      EXPECT_EQ(r.status, 0) << describe(r);
    }
    {
      SCOPED_TRACE(std::string(f.front) + ": broken stream");
      ASSERT_TRUE(fakes_->script(f.match, f.broken));
      tool_run r = api_case(std::string(f.front) + "_stream_broken", {model, "EXPECT_TEXT=Once"});
      EXPECT_EQ(r.status, 0) << describe(r);
    }
    {
      SCOPED_TRACE(std::string(f.front) + ": hang-up");
      ASSERT_TRUE(fakes_->script(f.match, f.endless));
      tool_run r = api_case(std::string(f.front) + "_abort", {model});
      EXPECT_EQ(r.status, 0) << describe(r);
      EXPECT_TRUE(provider_streams_all_closed()) << "the provider's stream was left running";
    }
  }
}

// Anthropic's shape for everything on its paths, the bridge's own refusals
// included; the token is also taken from x-api-key.
TEST_F(FrontsTest, AnthropicPathsRefuseInAnthropicsShape) {
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  tool_run r = api_case("messages_errors");
  EXPECT_EQ(r.status, 0) << describe(r);
  const std::string key = "x-api-key: " + token_;
  const struct {
    const char* what;
    std::string method, path, body;
    std::vector<std::string> headers;
    long status;
    const char* type;
  } cases[] = {
      {"no token", "POST", "/v1/messages", "{}", {}, 401, "authentication_error"},
      {"not JSON", "POST", "/v1/messages", "{", {key}, 400, "invalid_request_error"},
      {"no model", "POST", "/v1/messages", R"({"max_tokens":1,"messages":[]})", {key}, 400, "invalid_request_error"},
      {"hosted service", "POST", "/v1/messages", R"({"model":"vaska","max_tokens":1,"messages":[]})", {key}, 400,
       "invalid_request_error"},
      {"wrong method", "GET", "/v1/messages", "", {key}, 405, "invalid_request_error"},
      {"no such model", "POST", "/v1/messages/count_tokens", R"({"model":"llama3","messages":[]})", {key}, 404,
       "not_found_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http_reply reply = http(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.body.rfind(R"({"type":"error","error":{"type":")" + std::string(c.type) + "\"", 0), 0u)
        << reply.body;
  }
  EXPECT_TRUE(fakes_->requests().empty());
}

// Rows that point at one server are listed once: under the row named first
// in --models-from (mlx, llamacpp and localai share port 8080).
TEST_F(FrontsTest, ModelsListEachServerOnceAndRetrieveOne) {
  struct Case {
    std::vector<std::string> args;
    const char* listed;
    std::vector<const char*> absent;
  };
  const Case cases[] = {
      {{}, "mlx/model-a", {"llamacpp/", "localai/"}},
      {{"--models-from", "ollama,llamacpp,mlx,localai"}, "llamacpp/model-a", {"mlx/", "localai/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listed);
    if (bridge_) {
      ASSERT_EQ(bridge_->stop(), 0);
    }
    ASSERT_TRUE(fakes_->reset());
    ASSERT_TRUE(fakes_->script({}, in_dialect()));
    ASSERT_NO_FATAL_FAILURE(start_bridge(c.args));
    http_reply list = http("GET", "/v1/models", "", {auth()});
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_NE(list.body.find(std::string("\"id\":\"") + c.listed + "\""), std::string::npos) << list.body;
    for (const char* absent : c.absent) EXPECT_EQ(list.body.find(absent), std::string::npos) << list.body;
    EXPECT_EQ(requests_to("127.0.0.1", 8080, "GET"), 1u);
  }
  tool_run r = api_case("models_retrieve");
  EXPECT_EQ(r.status, 0) << describe(r);
  http_reply one = http("GET", "/v1/models/ollama/llama3:latest", "", {auth()});
  EXPECT_EQ(one.status, 200) << one.body;
  EXPECT_NE(one.body.find(R"("id":"ollama/llama3:latest","object":"model")"), std::string::npos) << one.body;
  // A provider the bridge does not list is taken on trust.
  one = http("GET", "/v1/models/openai/gpt-4o", "", {auth()});
  EXPECT_EQ(one.status, 200) << one.body;
}

// Embeddings (float and base64, with dimensions) and token counts asked of
// the daemon's own request kinds, and an embeddings provider's refusal.
TEST_F(FrontsTest, EmbeddingsAndTokenCounts) {
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  for (const char* name : {"embeddings", "ai_sdk_embed"}) {
    SCOPED_TRACE(name);
    tool_run r = api_case(name, {"MODEL=openai/text-embedding-3-small"});
    EXPECT_EQ(r.status, 0) << describe(r);
  }
  tool_run r = api_case("messages_count_tokens", {"EXPECT_TOKENS=42"});
  EXPECT_EQ(r.status, 0) << describe(r);
  // Anthropic counted it, with the client's version and nothing of divavo's in the body.
  std::vector<e2e::RecordedRequest> counted = requests_at({"api.anthropic.com", 443, "/v1/messages/count_tokens", "POST"});
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_NE(counted[0].header("anthropic-version").value_or("2023-06-01"), "2023-06-01");
  EXPECT_EQ(counted[0].body.find("\"headers\""), std::string::npos) << counted[0].body;
  EXPECT_EQ(counted[0].body.find("\"kind\""), std::string::npos) << counted[0].body;
  e2e::ProviderReply limited = reply_with(429, R"({"error":{"message":"Slow down","type":"rate_limit_error"}})");
  limited.headers.emplace_back("Retry-After", "7");
  ASSERT_TRUE(fakes_->script({"api.openai.com", 443, "/v1/embeddings", "POST"}, limited));
  r = api_case("embeddings_error", {"MODEL=openai/text-embedding-3-small"});
  EXPECT_EQ(r.status, 0) << describe(r);
}

// A batch of 2,048 inputs of 8 KiB (16 MiB, over the 10 MiB other paths
// take) reaches the provider whole and comes back with every vector.
TEST_F(FrontsTest, ALargeEmbeddingsBatchGoesThrough) {
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  constexpr int k_inputs = 2048;
  const std::string text(8 * 1024, 'a');
  std::string body = R"({"model":"openai/text-embedding-3-small","input":[)";
  for (int i = 0; i < k_inputs; ++i) body += (i ? ",\"" : "\"") + text + "\"";
  body += "]}";
  ASSERT_GT(body.size(), 16u << 20);
  http_reply reply = http("POST", "/v1/embeddings", body, {auth(), "Content-Type: application/json"});
  ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 300);
  // The fake's vector for an input starts at its length / 100: each of the
  // 8,192 bytes arrived.
  size_t vectors = 0;
  const std::string whole_input = R"("embedding":[81.92,81.93,81.94])";
  for (size_t at = 0; (at = reply.body.find(whole_input, at)) != std::string::npos; ++at) ++vectors;
  EXPECT_EQ(vectors, static_cast<size_t>(k_inputs));
  EXPECT_NE(reply.body.find(R"("prompt_tokens":)" + std::to_string(k_inputs * 2)), std::string::npos)
      << reply.body.substr(reply.body.size() - std::min<size_t>(reply.body.size(), 300));
  std::vector<e2e::RecordedRequest> seen = requests_at({"api.openai.com", 443, "/v1/embeddings", "POST"});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_GT(seen[0].body.size(), 16u << 20);
}

}  // namespace
