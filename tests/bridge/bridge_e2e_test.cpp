// divavo-bridge run as a program, the way a user runs it: as the daemon's
// user, in front of the real daemon, with fake providers inside the test's
// own network namespace. The official OpenAI client (openai_client.js) is the
// HTTP client for the everyday cases; libcurl sends the malformed ones no
// real client would.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "bridge_fixture.h"
#include "foreign_listener.h"

namespace {

using namespace bridge_test;
using namespace std::chrono_literals;
using tools_test::tool_run;

TEST_F(BridgeTest, OfficialClientChatsThroughTheBridge) {
  ASSERT_NO_FATAL_FAILURE(start_bridge({}, {"OPENAI_API_KEY=sk-from-env"}));
  ASSERT_TRUE(fakes_->script({"api.vaska.ai", 443, "/api/chat", "POST"},
                             reply_with(200, R"({"choices":[{"index":0,"message":{"role":"assistant",)"
                                             R"("content":"hosted answer"},"finish_reason":"stop"}],)"
                                             R"("usage":{"prompt_tokens":3,"completion_tokens":2}})")));
  tool_run r = openai_case("chat");
  ASSERT_EQ(r.status, 0) << describe(r);

  // What reached the provider: the model without its provider prefix, the
  // other members passed through, and the key from the bridge's environment.
  std::vector<e2e::RecordedRequest> seen = fakes_->requests();
  auto openai = std::find_if(seen.begin(), seen.end(), [](const auto& q) { return q.host == "api.openai.com"; });
  ASSERT_NE(openai, seen.end());
  EXPECT_EQ(openai->path, "/v1/chat/completions");
  EXPECT_EQ(openai->header("authorization").value_or(""), "Bearer sk-from-env");
  EXPECT_NE(openai->body.find(R"("model":"gpt-4o")"), std::string::npos) << openai->body;
  EXPECT_NE(openai->body.find(R"("temperature":0.25)"), std::string::npos) << openai->body;
  EXPECT_EQ(openai->body.find("\"stream\""), std::string::npos) << openai->body;
}

TEST_F(BridgeTest, OfficialClientStreamsChunkByChunk) {
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  tool_run r = openai_case("stream");
  ASSERT_EQ(r.status, 0) << describe(r);
  // The providers themselves were asked to stream.
  for (const e2e::RecordedRequest& q : fakes_->requests()) {
    EXPECT_NE(q.body.find("\"stream\":true"), std::string::npos) << q.host << ": " << q.body;
  }
}

// Server-sent events as OpenAI-compatible servers write them.
std::string chunk_event(const std::string& delta, const std::string& finish = "null") {
  return R"(data: {"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":)" + delta +
         R"(,"finish_reason":)" + finish + "}]}\n\n";
}

e2e::ProviderReply streamed(std::vector<std::string> events, int gap_ms = 0) {
  e2e::ProviderReply reply;
  reply.stream = e2e::ProviderReply::Stream{std::move(events)};
  reply.stream->gap_ms = gap_ms;
  return reply;
}

TEST_F(BridgeTest, StreamedTextReachesTheClientAsItIsWritten) {
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  ASSERT_TRUE(fakes_->script({"api.openai.com", 443, "/v1/chat/completions", "POST"},
                             streamed({chunk_event(R"({"role":"assistant","content":"One,"})"),
                                       chunk_event(R"({"content":" two,"})"), chunk_event(R"({"content":" three."})"),
                                       chunk_event("{}", R"("stop")"),
                                       R"(data: {"choices":[],"usage":{"prompt_tokens":4,"completion_tokens":6}})" "\n\n",
                                       "data: [DONE]\n\n"},
                                      300)));
  tool_run r = openai_case("stream_over_time");
  EXPECT_EQ(r.status, 0) << describe(r);
}

// openai answers a tool call whole, groq streams two calls in parallel, and
// ollama echoes the tool result of the next turn.
void script_tool_calls(e2e::FakeProviders& fakes) {
  ASSERT_TRUE(fakes.script(
      {"api.openai.com", 443, "/v1/chat/completions", "POST"},
      reply_with(200, R"({"id":"x","model":"gpt-4o","choices":[{"index":0,"message":{"role":"assistant","content":null,)"
                      R"("tool_calls":[{"id":"call_w","type":"function","function":{"name":"get_weather",)"
                      R"("arguments":"{\"city\":\"Oslo\"}"}}]},"finish_reason":"tool_calls"}],)"
                      R"("usage":{"prompt_tokens":20,"completion_tokens":9}})")));
  auto call_start = [](int index, const char* id) {
    return chunk_event(R"({"tool_calls":[{"index":)" + std::to_string(index) + R"(,"id":")" + id +
                       R"(","type":"function","function":{"name":"get_weather","arguments":""}}]})");
  };
  auto call_args = [](int index, const char* fragment) {
    return chunk_event(R"({"tool_calls":[{"index":)" + std::to_string(index) + R"(,"function":{"arguments":)" +
                       fragment + "}}]}");
  };
  ASSERT_TRUE(fakes.script({"api.groq.com", 443, "/openai/v1/chat/completions", "POST"},
                           streamed({chunk_event(R"({"role":"assistant","content":""})"), call_start(0, "call_a"),
                                     call_args(0, R"("{\"city\":")"), call_start(1, "call_b"),
                                     call_args(0, R"("\"Paris\"}")"), call_args(1, R"("{\"city\":\"Rome\"}")"),
                                     chunk_event("{}", R"("tool_calls")"),
                                     R"(data: {"choices":[],"usage":{"prompt_tokens":20,"completion_tokens":30}})" "\n\n",
                                     "data: [DONE]\n\n"})));
}

TEST_F(BridgeTest, OfficialClientGetsToolCallsWholeAndStreamed) {
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  ASSERT_NO_FATAL_FAILURE(script_tool_calls(*fakes_));
  tool_run r = openai_case("tool_calls");
  EXPECT_EQ(r.status, 0) << describe(r);
  // The tools and the tool-result turn reached the providers as the client wrote them.
  bool saw_result = false;
  for (const e2e::RecordedRequest& q : fakes_->requests()) {
    EXPECT_NE(q.body.find(R"("name":"get_weather")"), std::string::npos) << q.host << ": " << q.body;
    if (q.port == 11434) {
      saw_result = true;
      EXPECT_NE(q.body.find(R"("tool_call_id":"call_w")"), std::string::npos) << q.body;
      EXPECT_NE(q.body.find(R"("tool_calls":[{"id":"call_w")"), std::string::npos) << q.body;
    }
  }
  EXPECT_TRUE(saw_result);
}

TEST_F(BridgeTest, VercelAiSdkCallsToolsAndStreams) {
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  ASSERT_NO_FATAL_FAILURE(script_tool_calls(*fakes_));
  tool_run r = openai_case("ai_sdk");
  EXPECT_EQ(r.status, 0) << describe(r);
}

// Server-sent events as Anthropic's Messages API writes them.
std::string anthropic_event(const std::string& type, const std::string& members) {
  return "event: " + type + "\ndata: {\"type\":\"" + type + "\"" + (members.empty() ? "" : "," + members) + "}\n\n";
}
std::string text_block_delta(int index, const std::string& text) {
  return anthropic_event("content_block_delta", "\"index\":" + std::to_string(index) +
                                                    R"(,"delta":{"type":"text_delta","text":")" + text + "\"}}");
}
std::string input_json_delta(int index, const std::string& partial_json) {
  return anthropic_event("content_block_delta", "\"index\":" + std::to_string(index) +
                                                    R"(,"delta":{"type":"input_json_delta","partial_json":)" +
                                                    partial_json + "}}");
}
const std::string k_anthropic_start = anthropic_event(
    "message_start", R"("message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-test",)"
                     R"("content":[],"stop_reason":null,"usage":{"input_tokens":25,"output_tokens":1}})");
const e2e::ProviderMatch k_anthropic_messages{"api.anthropic.com", 443, "/v1/messages", "POST"};

// The AI SDK through the bridge to Anthropic: streamText over Anthropic's
// own event stream (text as it comes, then a tool_use block whose input
// arrives in fragments), and generateText with a tool over a whole answer.
TEST_F(BridgeTest, VercelAiSdkStreamsAndCallsToolsThroughAnthropicsEvents) {
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  ASSERT_TRUE(fakes_->script(
      k_anthropic_messages,
      streamed({k_anthropic_start,
                anthropic_event("content_block_start", R"("index":0,"content_block":{"type":"text","text":""})"),
                anthropic_event("ping", ""), text_block_delta(0, "Let me"), text_block_delta(0, " look it up."),
                anthropic_event("content_block_stop", R"("index":0)"),
                anthropic_event("content_block_start", R"("index":1,"content_block":{"type":"tool_use",)"
                                                       R"("id":"toolu_1","name":"get_weather","input":{}})"),
                input_json_delta(1, R"("")"), input_json_delta(1, R"("{\"city\":")"),
                input_json_delta(1, R"("\"Oslo\"}")"), anthropic_event("content_block_stop", R"("index":1)"),
                anthropic_event("message_delta", R"("delta":{"stop_reason":"tool_use","stop_sequence":null},)"
                                                 R"("usage":{"output_tokens":17})"),
                anthropic_event("message_stop", "")},
               300)));
  tool_run r = openai_case("ai_sdk_anthropic_stream");
  ASSERT_EQ(r.status, 0) << describe(r);

  ASSERT_TRUE(fakes_->script(
      k_anthropic_messages,
      reply_with(200, R"({"id":"msg_2","type":"message","role":"assistant","model":"claude-test","content":[)"
                      R"({"type":"text","text":"Checking."},{"type":"tool_use","id":"toolu_9","name":"get_weather",)"
                      R"("input":{"city":"Bergen"}}],"stop_reason":"tool_use","stop_sequence":null,)"
                      R"("usage":{"input_tokens":30,"output_tokens":12}})")));
  r = openai_case("ai_sdk_anthropic_generate");
  ASSERT_EQ(r.status, 0) << describe(r);

  // Anthropic was asked in its own shapes: streamed first, then whole.
  std::vector<e2e::RecordedRequest> seen = fakes_->requests();
  ASSERT_EQ(seen.size(), 2u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_NE(seen[i].body.find(R"("input_schema":)"), std::string::npos) << seen[i].body;
    EXPECT_EQ(seen[i].body.find("\"stream\":true") != std::string::npos, i == 0) << seen[i].body;
  }
}

// Anthropic streams a tool_use block that takes no input as "input": {} at
// its start and at most an empty fragment: the client still gets "{}".
TEST_F(BridgeTest, AnAnthropicToolCallWithoutInputStreamsAsAnEmptyObject) {
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  ASSERT_TRUE(fakes_->script(
      k_anthropic_messages,
      streamed({k_anthropic_start,
                anthropic_event("content_block_start", R"("index":0,"content_block":{"type":"tool_use",)"
                                                       R"("id":"toolu_t","name":"get_time","input":{}})"),
                input_json_delta(0, R"("")"), anthropic_event("content_block_stop", R"("index":0)"),
                anthropic_event("message_delta", R"("delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":5})"),
                anthropic_event("message_stop", "")})));
  tool_run r = openai_case("tool_without_input");
  EXPECT_EQ(r.status, 0) << describe(r);
}

// A provider's stream that breaks mid-way reaches the client as its first
// pieces and then an error event without [DONE]: the official client's
// iteration throws an APIError, and the AI SDK ends with an error part.
TEST_F(BridgeTest, AStreamBrokenMidWayIsAnErrorForRealClients) {
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  e2e::ProviderReply reset = streamed(
      {chunk_event(R"({"role":"assistant","content":"Once"})"), chunk_event(R"({"content":" upon"})")}, 100);
  reset.stream->reset_at_end = true;
  e2e::ProviderReply error_event = streamed(
      {k_anthropic_start,
       anthropic_event("content_block_start", R"("index":0,"content_block":{"type":"text","text":""})"),
       text_block_delta(0, "Once"), text_block_delta(0, " upon"),
       anthropic_event("error", R"("error":{"type":"overloaded_error","message":"Overloaded"})")},
      100);
  const struct {
    const char* what;
    e2e::ProviderMatch match;
    e2e::ProviderReply reply;
    const char* model;
    const char* error;
  } cases[] = {
      {"openai resets its stream", {"api.openai.com", 443, "/v1/chat/completions", "POST"}, reset, "openai/gpt-4o",
       "^HTTP/2 stream [0-9]+ was not closed cleanly"},
      {"anthropic sends an error event", k_anthropic_messages, error_event, "anthropic/claude-test",
       "^Overloaded$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(fakes_->reset());
    ASSERT_TRUE(fakes_->script(c.match, c.reply));
    tool_run r = openai_case("stream_broken", {std::string("MODEL=") + c.model, "EXPECT_TEXT=Once upon",
                                               std::string("EXPECT_ERROR=") + c.error});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(fakes_->requests().size(), 2u) << "a client retried";
  }
}

TEST_F(BridgeTest, RateLimitsAndBadKeysKeepTheirStatuses) {
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  const e2e::ProviderMatch openai{"api.openai.com", 443, "/v1/chat/completions", "POST"};
  e2e::ProviderReply limited = reply_with(429, R"({"error":{"message":"Rate limit reached","type":"requests"}})");
  limited.headers.emplace_back("Retry-After", "7");
  ASSERT_TRUE(fakes_->script(openai, limited));
  tool_run r = openai_case("rate_limited");
  EXPECT_EQ(r.status, 0) << describe(r);
  ASSERT_TRUE(fakes_->script(openai, reply_with(401, R"({"error":{"message":"invalid key"}})")));
  r = openai_case("bad_key");
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(fakes_->requests().size(), 2u) << "the client retried";
}

// A daemon whose budget is spent refuses the next chat to a priced model;
// the bridge answers it with HTTP 402 and the daemon's reason.
TEST_F(BridgeTest, ASpentBudgetIsPaymentRequired) {
  const std::string config = home_.path() + "/config/divavo";
  std::filesystem::create_directories(config);
  std::ofstream(config + "/prices.json") << R"({"openai": {"gpt-x": {"input": 1000, "output": 1000}}})";
  ASSERT_EQ(daemon_->stop(), 0);
  daemon_ = std::make_unique<e2e::Daemon>(
      home_, std::vector<std::string>{"--debug"},
      std::vector<std::string>{"SSL_CERT_FILE=" + ca_->ca_pem(), "DIVAVO_BUDGET=0.01/day",
                               "XDG_CONFIG_HOME=" + home_.path() + "/config", "DIVAVO_PRICES=/nonexistent"});
  ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  const e2e::ProviderMatch openai{"api.openai.com", 443, "/v1/chat/completions", "POST"};
  ASSERT_TRUE(fakes_->script(openai, reply_with(200, R"({"choices":[{"message":{"role":"assistant","content":"a"},"finish_reason":"stop"}],"usage":{"prompt_tokens":100,"completion_tokens":1}})")));
  const std::string chat = R"({"model":"openai/gpt-x","messages":[{"role":"user","content":"q"}]})";
  const std::vector<std::string> headers{auth(), "Content-Type: application/json"};
  http_reply first = http("POST", "/v1/chat/completions", chat, headers);
  EXPECT_EQ(first.status, 200) << first.body;
  http_reply refused = http("POST", "/v1/chat/completions", chat, headers);
  EXPECT_EQ(refused.status, 402) << refused.body;
  EXPECT_NE(refused.body.find("divavo budget reached: "), std::string::npos) << refused.body;
  EXPECT_EQ(fakes_->requests().size(), 1u) << "the refused chat never reached the provider";
}

TEST_F(BridgeTest, AClientThatAbortsMidStreamResetsTheProvidersStream) {
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  e2e::ProviderReply endless = streamed({chunk_event(R"({"role":"assistant","content":"Once"})")});
  endless.stream->hold = true;  // only the client can end it
  ASSERT_TRUE(fakes_->script({"api.openai.com", 443, "/v1/chat/completions", "POST"}, endless));
  tool_run r = openai_case("abort");
  EXPECT_EQ(r.status, 0) << describe(r);
  ASSERT_EQ(fakes_->requests().size(), 1u);
  // The provider's HTTP/2 stream is reset soon after, not left to run.
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        auto census = fakes_->http2_census();
        return census && census->open_streams == 0;
      },
      5s));
}

TEST_F(BridgeTest, ModelListNamesEachAnsweringProviderAndAsksEachOncePerMinute) {
  // llmstudio's server is down: it is left out rather than failing the list.
  e2e::ProviderReply down;
  down.hang_up = true;
  ASSERT_TRUE(fakes_->script({"127.0.0.1", 1234, "", "GET"}, down));
  ASSERT_NO_FATAL_FAILURE(start_bridge({"--models-from", "vaska,ollama,llamacpp,llmstudio"}));
  tool_run r = openai_case("models");
  ASSERT_EQ(r.status, 0) << describe(r);
  http_reply again = http("GET", "/v1/models", "", {auth()});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body.find("llmstudio/"), std::string::npos) << again.body;
  EXPECT_EQ(requests_to("127.0.0.1", 11434, "GET"), 1u) << "ollama was asked again within the minute";
  EXPECT_EQ(requests_to("127.0.0.1", 1234, "GET"), 1u) << "a silent server was asked again within the minute";
}

TEST_F(BridgeTest, OfficialClientSeesErrorsWithTheirStatuses) {
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  tool_run r = openai_case("wrong_token");
  EXPECT_EQ(r.status, 0) << describe(r);
  r = openai_case("unknown_provider");
  EXPECT_EQ(r.status, 0) << describe(r);
  ASSERT_TRUE(fakes_->script({"api.openai.com", 443, "/v1/chat/completions", "POST"},
                             reply_with(401, R"({"error":{"message":"invalid key"}})")));
  r = openai_case("provider_error");
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(fakes_->requests().size() == 1) << "only the provider error case reaches a provider";

  EXPECT_EQ(daemon_->stop(), 0);
  r = openai_case("daemon_stopped");
  EXPECT_EQ(r.status, 0) << describe(r);
}

// While divavo is down another user who may write HOME can listen on its
// socket: the bridge sends that listener no chat (and no key), and says why.
TEST_F(BridgeTest, AListenerOfAnotherUserIsSentNoChat) {
  ASSERT_NO_FATAL_FAILURE(start_bridge({}, {"OPENAI_API_KEY=sk-secret"}));
  ASSERT_EQ(daemon_->stop(), 0);
  ASSERT_EQ(chmod(home_.path().c_str(), 01777), 0);
  tools_test::foreign_listener stranger(home_.socket_path(), 4242);
  ASSERT_TRUE(stranger.listening());
  http_reply r = http("POST", "/v1/chat/completions",
                      R"({"model":"openai/gpt-4o","messages":[{"role":"user","content":"hi"}]})",
                      {auth(), "Content-Type: application/json"});
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_NE(r.body.find("the bridge refuses divavo's socket: another user (uid 4242) listens on it"),
            std::string::npos)
      << r.body;
  EXPECT_TRUE(bridge_->wait_for_stderr("divavo-bridge: refusing " + home_.socket_path() + ": another user (uid 4242)"))
      << bridge_->stderr_text();
  tools_test::foreign_listener::tally got = stranger.finish();
  EXPECT_EQ(got.connections, 1);
  EXPECT_EQ(got.bytes, 0) << "the listener received part of a chat";
}

TEST_F(BridgeTest, ManyClientsAtOnceDoNotWaitForEachOther) {
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  e2e::ProviderReply slow;
  slow.default_answer = true;
  slow.delay_ms = 2000;
  ASSERT_TRUE(fakes_->script({"api.openai.com", 443, "/v1/chat/completions", "POST"}, slow));
  const auto started = std::chrono::steady_clock::now();
  tool_run r = openai_case("concurrent", {"CLIENTS=16"});
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(r.status, 0) << describe(r);
  // One after another they would take 32 s; together about 2 s plus start-up.
  EXPECT_LT(elapsed, 16s) << describe(r);
}

TEST_F(BridgeTest, BadRequestsGetOpenAIShapedErrorsAndTheBridgeGoesOn) {
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  const std::string chat = "/v1/chat/completions";
  const std::string json = "Content-Type: application/json";
  const struct {
    const char* what;
    std::string method, path, body;
    long status;
    const char* message;
  } cases[] = {
      {"not JSON", "POST", chat, "{\"model\": ", 400, "not JSON"},
      {"not an object", "POST", chat, "[1, 2]", 400, "not a JSON object"},
      {"trailing bytes", "POST", chat, R"({"model":"openai","messages":[]} x)", 400, "not JSON"},
      {"no model", "POST", chat, R"({"messages":[]})", 400, "'model' must be a string"},
      {"messages not an array", "POST", chat, R"({"model":"openai","messages":{"role":"user"}})", 400,
       "'messages' must be an array"},
      {"messages missing", "POST", chat, R"({"model":"openai"})", 400, "'messages' must be an array"},
      {"unknown provider", "POST", chat, R"({"model":"OpenAI/gpt-4o","messages":[]})", 400, "unknown provider 'OpenAI'"},
      {"over 10 MiB", "POST", chat, std::string(10485761, ' '), 413, "larger than 10485760 bytes"},
      {"an embeddings batch over 64 MiB", "POST", "/v1/embeddings", std::string(67108865, ' '), 413,
       "larger than 67108864 bytes"},
      {"unknown path", "GET", "/v1/files", "", 404, "unknown path /v1/files: the bridge serves POST /v1/chat/completions, "
       "POST /v1/messages, POST /v1/messages/count_tokens, POST /v1/responses, GET /v1/responses/{id}, "
       "POST /v1/embeddings, GET /v1/models, GET /v1/models/{id}"},
      {"unknown path, POST", "POST", "/v1/completions", "{}", 404, "unknown path /v1/completions"},
      {"wrong method", "GET", chat, "", 405, "GET is not allowed on /v1/chat/completions"},
      {"wrong method", "DELETE", "/v1/models", "", 405, "DELETE is not allowed on /v1/models"},
      {"wrong method", "GET", "/v1/embeddings", "", 405, "GET is not allowed on /v1/embeddings"},
      {"a stored response", "GET", "/v1/responses/resp_1", "", 400, "divavo keeps no responses"},
      {"a response to go on from", "POST", "/v1/responses",
       R"({"model":"openai/gpt-4o","input":"more","previous_response_id":"resp_1"})", 400, "divavo keeps no responses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http_reply reply = http(c.method, c.path, c.body, {auth(), json});
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(reply.body.rfind(R"({"error":{"message":")", 0), 0u) << reply.body;
    EXPECT_NE(reply.body.find(c.message), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find(R"("type":")"), std::string::npos) << reply.body;
  }
  // Without the token nothing is revealed, whatever the path or size.
  for (const std::string& header : {std::string("Authorization: Bearer wrong"), std::string("X-Other: 1"),
                                    "Authorization: Basic " + token_, "Authorization: Bearer " + token_ + "0",
                                    "x-api-key: " + token_ + "0", "x-api-key: Bearer " + token_}) {
    http_reply reply = http("GET", "/v1/files", "", {header});
    EXPECT_EQ(reply.status, 401) << header << ": " << reply.body;
    EXPECT_NE(reply.body.find("bridge token"), std::string::npos) << reply.body;
  }
  EXPECT_EQ(fakes_->requests().size(), 0u) << "a refused request reached a provider";

  // And it still serves.
  http_reply ok = http("POST", chat, R"({"model":"ollama/llama3","messages":[{"role":"user","content":"still there?"}]})",
                       {auth(), json});
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_NE(ok.body.find(R"("content":"echo still there?")"), std::string::npos) << ok.body;
}

TEST_F(BridgeTest, KeysComeFromTheEnvironmentThenTheKeysFileAndNeverFromTheRequest) {
  tool_run r = client({"--set-key", "openai"}, "sk-from-file\n");
  ASSERT_EQ(r.status, 0) << describe(r);
  r = client({"--set-key", "groq"}, "gsk-from-file");
  ASSERT_EQ(r.status, 0) << describe(r);
  ASSERT_NO_FATAL_FAILURE(start_bridge({}, {"OPENAI_API_KEY=sk-from-env"}));

  const std::string json = "Content-Type: application/json";
  for (const char* model : {"openai/gpt-4o", "groq/llama", "mistral/small"}) {
    http_reply reply = http("POST", "/v1/chat/completions",
                            std::string(R"({"model":")") + model +
                                R"(","token":"sk-from-request","messages":[{"role":"user","content":"k"}]})",
                            {auth(), json});
    EXPECT_EQ(reply.status, 200) << model << ": " << reply.body;
  }
  std::map<std::string, std::string> bearer;
  for (const e2e::RecordedRequest& q : fakes_->requests()) {
    bearer[q.host] = q.header("authorization").value_or("(none)");
    EXPECT_EQ(q.body.find("sk-from-request"), std::string::npos) << q.body;
  }
  EXPECT_EQ(bearer["api.openai.com"], "Bearer sk-from-env");
  EXPECT_EQ(bearer["api.groq.com"], "Bearer gsk-from-file");
  EXPECT_EQ(bearer["api.mistral.ai"], "(none)");

  // A keys file others can read is refused, with the fix, at start and per request.
  const std::string keys = home_.path() + "/.config/divavo/keys.json";
  ASSERT_EQ(chmod(keys.c_str(), 0644), 0);
  http_reply refused = http("POST", "/v1/chat/completions",
                            R"({"model":"groq/llama","messages":[{"role":"user","content":"k"}]})", {auth(), json});
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_NE(refused.body.find("chmod 600 " + keys), std::string::npos) << refused.body;
  EXPECT_EQ(bridge_->stop(), 0);
  e2e::LaunchOptions o;
  o.binary = e2e::reachable_copy(DIVAVO_BRIDGE_BINARY);
  o.home = home_.path();
  e2e::ExitResult second = e2e::run_to_exit(o);
  EXPECT_EQ(second.status, 1) << second.stderr_text;
  EXPECT_NE(second.stderr_text.find("chmod 600 " + keys), std::string::npos) << second.stderr_text;
}

TEST_F(BridgeTest, AFifoInPlaceOfTheTokenOrKeysFileIsRefusedWithoutWaiting) {
  const std::string dir = home_.path() + "/.config/divavo";
  ASSERT_EQ(client({"--set-key", "openai"}, "sk").status, 0);  // makes the folder
  for (const char* name : {"bridge-token", "keys.json"}) {
    const std::string path = dir + "/" + name;
    unlink(path.c_str());
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    ASSERT_EQ(chown(path.c_str(), e2e::daemon_uid(), e2e::daemon_gid()), 0);
    e2e::LaunchOptions o;
    o.binary = e2e::reachable_copy(DIVAVO_BRIDGE_BINARY);
    o.home = home_.path();
    e2e::ExitResult r = e2e::run_to_exit(o);
    EXPECT_EQ(r.status, 1) << name << "\n" << r.stderr_text;
    EXPECT_EQ(r.stderr_text, "divavo-bridge: " + path + " is not a regular file\n") << name;
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
}

TEST_F(BridgeTest, TokenIsMadeOnceWithMode0600) {
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  const std::string path = home_.path() + "/.config/divavo/bridge-token";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, e2e::daemon_uid());
  // A second start and --print-token keep the same token.
  EXPECT_EQ(bridge_->stop(), 0);
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  std::ifstream file(path);
  std::string stored;
  std::getline(file, stored);
  EXPECT_EQ(stored, token_);
  EXPECT_EQ(stored.find_first_not_of("0123456789abcdef"), std::string::npos);

  tool_run version = bridge_tool({"--version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out.rfind("divavo-bridge ", 0), 0u) << version.out;
}

}  // namespace

// Retries and fallbacks asked in headers or in a model list: the daemon
// tries again and falls back; each fallback row gets its own key, never the
// first row's.
TEST_F(BridgeTest, RetriesAndFallbacksAskedInHeadersOrAModelList) {
  tool_run r = client({"--set-key", "groq"}, "gsk-from-file");
  ASSERT_EQ(r.status, 0) << describe(r);
  ASSERT_NO_FATAL_FAILURE(start_bridge({}, {"OPENAI_API_KEY=sk-from-env"}));
  const e2e::ProviderMatch openai{"api.openai.com", 443, "/v1/chat/completions", "POST"};
  e2e::ProviderReply down = reply_with(503, R"({"error":{"message":"overloaded"}})");
  const std::string json = "Content-Type: application/json";
  struct Case {
    const char* label;
    std::string model;
    std::vector<std::string> headers;
    std::string path;
    std::string more;  // the API's other required members
  };
  const Case cases[] = {
      {"headers", "openai/gpt-4o", {"x-divavo-retries: 1", "x-divavo-fallback: groq/llama-3.3-70b"},
       "/v1/chat/completions", ""},
      {"model list", "openai/gpt-4o, groq/llama-3.3-70b", {"x-divavo-retries: 1"}, "/v1/chat/completions", ""},
      {"Anthropic's API", "openai/gpt-4o", {"x-divavo-retries: 1", "x-divavo-fallback: groq/llama-3.3-70b"},
       "/v1/messages", R"(,"max_tokens":16)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(fakes_->reset());
    ASSERT_TRUE(fakes_->script(openai, down));
    std::vector<std::string> headers = c.headers;
    headers.push_back(auth());
    headers.push_back(json);
    http_reply reply = http("POST", c.path,
                            R"({"model":")" + c.model + R"(")" + c.more +
                                R"(,"messages":[{"role":"user","content":"k"}]})",
                            headers);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.body.find("echo k"), std::string::npos) << reply.body;
    std::vector<std::string> asked;
    for (const e2e::RecordedRequest& q : fakes_->requests())
      asked.push_back(q.host + " " + q.header("authorization").value_or("(none)"));
    EXPECT_EQ(asked, (std::vector<std::string>{"api.openai.com Bearer sk-from-env", "api.openai.com Bearer sk-from-env",
                                               "api.groq.com Bearer gsk-from-file"}));
  }
  http_reply bad = http("POST", "/v1/chat/completions",
                        R"({"model":"openai/gpt-4o","messages":[{"role":"user","content":"k"}]})",
                        {auth(), json, "x-divavo-retries: 9"});
  EXPECT_EQ(bad.status, 400) << bad.body;
}
