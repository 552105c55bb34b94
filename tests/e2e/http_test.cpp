// End-to-end tests of the HTTP road: the real daemon, talked to over its
// socket, against fake providers that are real HTTP/1.1 and HTTPS/HTTP2
// servers inside the test's own network namespace.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "fake_providers.h"
#include "harness.h"
#include "provider_fixture.h"

namespace {

using namespace std::chrono_literals;
using e2e::ProviderMatch;
using e2e::ProviderReply;
using e2e::RecordedRequest;

enum class Dialect { openai, anthropic, hosted };

// The twenty HTTP rows of the provider catalogue, as the fakes see them.
struct ProviderRow {
  const char* name;
  const char* host;
  int port;
  const char* chat_path;
  const char* models_path;  // nullptr: the list is built in
  const char* default_model;
  Dialect dialect;
};

constexpr ProviderRow k_rows[] = {
    {"vaska", "api.vaska.ai", 443, "/api/chat", nullptr, "zai-glm-4.6", Dialect::hosted},
    {"cerebras", "api.cerebras.ai", 443, "/v1/chat/completions", "/v1/models", "zai-glm-4.6", Dialect::openai},
    {"gemini", "generativelanguage.googleapis.com", 443, "/v1beta/openai/chat/completions",
     "/v1beta/openai/models", "gemini-3-pro-preview", Dialect::openai},
    {"groq", "api.groq.com", 443, "/openai/v1/chat/completions", "/openai/v1/models",
     "moonshotai/kimi-k2-instruct", Dialect::openai},
    {"anthropic", "api.anthropic.com", 443, "/v1/messages", "/v1/models", "claude-opus-4-5-20251101",
     Dialect::anthropic},
    {"mistral", "api.mistral.ai", 443, "/v1/chat/completions", "/v1/models", "mistral-large-latest",
     Dialect::openai},
    {"openai", "api.openai.com", 443, "/v1/chat/completions", "/v1/models", "gpt-5.2", Dialect::openai},
    {"openrouter", "openrouter.ai", 443, "/api/v1/chat/completions", "/api/v1/models",
     "deepseek/deepseek-r1-0528:free", Dialect::openai},
    {"perplexity", "api.perplexity.ai", 443, "/chat/completions", "/models", "sonar-pro", Dialect::openai},
    {"together", "api.together.xyz", 443, "/v1/chat/completions", "/v1/models",
     "meta-llama/Llama-3.3-70B-Instruct-Turbo", Dialect::openai},
    {"x", "api.x.ai", 443, "/v1/chat/completions", "/v1/models", "grok-4-1-fast-non-reasoning", Dialect::openai},
    {"ollama", "127.0.0.1", 11434, "/v1/chat/completions", "/api/tags", "llama3", Dialect::openai},
    {"mlx", "127.0.0.1", 8080, "/v1/chat/completions", "/v1/models",
     "mlx-community/Meta-Llama-3.1-8B-Instruct-4bit", Dialect::openai},
    {"llmstudio", "127.0.0.1", 1234, "/v1/chat/completions", "/v1/models",
     "lmstudio-community/Meta-Llama-3.1-8B-Instruct-Q4_K_M", Dialect::openai},
    {"koboldcpp", "127.0.0.1", 5001, "/v1/chat/completions", "/v1/models", "koboldcpp", Dialect::openai},
    {"llamacpp", "127.0.0.1", 8080, "/v1/chat/completions", "/v1/models", "default", Dialect::openai},
    {"vllm", "127.0.0.1", 8000, "/v1/chat/completions", "/v1/models", "default", Dialect::openai},
    {"localai", "127.0.0.1", 8080, "/v1/chat/completions", "/v1/models", "default", Dialect::openai},
    {"jan", "127.0.0.1", 1337, "/v1/chat/completions", "/v1/models", "default", Dialect::openai},
    {"textgenwebui", "127.0.0.1", 5000, "/v1/chat/completions", "/v1/models", "default", Dialect::openai},
};

// A text as a JSON string in json-c's plain form (the solidus written "\/").
std::string quoted(const std::string& text) {
  json_object* s = json_object_new_string_len(text.data(), static_cast<int>(text.size()));
  std::string out = json_object_to_json_string_ext(s, JSON_C_TO_STRING_PLAIN);
  json_object_put(s);
  return out;
}

std::string content_reply(const std::string& content) { return "{\"content\":" + quoted(content) + "}"; }

// The fakes' default chat answer echoes the last message.
std::string default_answer(Dialect dialect, const std::string& last_message) {
  if (dialect == Dialect::hosted) return "{\"hosted\":\"/api/chat\",\"echo\":" + quoted(last_message) + "}";
  return content_reply("echo " + last_message);
}

// The spaced failure reply: { "error": "Provider error: <libcurl's text>" }.
bool is_transfer_failure_reply(const std::optional<std::string>& reply) {
  static const std::regex shape(R"(^\{ "error": "Provider error: [^"]*" \}$)");
  return reply && std::regex_match(*reply, shape);
}

class HttpTest : public e2e::ProviderFixture {
 protected:
  // By default the daemon trusts the test CA through SSL_CERT_FILE.
  void start_daemon(std::optional<std::vector<std::string>> env = std::nullopt) {
    stop_daemon();
    start_daemon_with({"--debug"}, std::move(env));
  }

  // Sends one request after clearing the fakes' rules and records, and
  // returns the reply together with the one request the fakes received.
  struct Exchange {
    std::optional<std::string> reply;
    std::vector<RecordedRequest> received;
  };
  Exchange exchange(const std::string& json, const std::optional<ProviderReply>& scripted = std::nullopt) {
    Exchange out;
    EXPECT_TRUE(fakes_->reset());
    if (scripted) {
      EXPECT_TRUE(fakes_->script(ProviderMatch{}, *scripted));
    }
    out.reply = ask(json);
    out.received = fakes_->requests();
    return out;
  }
};

void expect_reached(const RecordedRequest& r, const ProviderRow& row, const std::string& path,
                    const std::string& method) {
  EXPECT_EQ(r.host, row.host);
  EXPECT_EQ(r.port, row.port);
  EXPECT_EQ(r.path, path);
  EXPECT_EQ(r.method, method);
  // HTTPS is asked for HTTP/2; the loopback servers are spoken to in HTTP/1.1.
  EXPECT_EQ(r.http_version, row.port == 443 ? "2.0" : "1.1");
}

void expect_key_headers(const RecordedRequest& r, const ProviderRow& row, const std::string& key) {
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  if (row.dialect == Dialect::anthropic) {
    EXPECT_EQ(r.header("x-api-key"), key);
    EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
    EXPECT_FALSE(r.header("Authorization"));
  } else {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + key);
    EXPECT_FALSE(r.header("x-api-key"));
    EXPECT_FALSE(r.header("anthropic-version"));
  }
}

// Every HTTP row: the rebuilt (or passed-through) body, the header style,
// the URL, the HTTP version and the translated reply.
TEST_F(HttpTest, ChatReachesEveryHttpProviderInItsDialect) {
  start_fakes();
  start_daemon();
  const std::string messages =
      R"([{"content":"no role"},{"role":"system","content":"be brief"},{"role":"user","content":"hi )";
  for (const auto& row : k_rows) {
    SCOPED_TRACE(row.name);
    const std::string name = row.name, key = "sk-test-" + name, last = "hi " + name;
    const std::string msgs = messages + name + "\"}]";
    const std::string rest = R"(,"temperature":0.5,"stream":false)";
    auto ex = exchange(R"({"provider":")" + name + R"(","model":"","messages":)" + msgs + rest +
                       R"(,"token":")" + key + "\"}");
    ASSERT_EQ(ex.received.size(), 1u);
    const auto& r = ex.received[0];
    expect_reached(r, row, row.chat_path, "POST");
    expect_key_headers(r, row, key);
    std::string expected_body;
    switch (row.dialect) {
      case Dialect::openai:
        expected_body = R"({"messages":)" + msgs + R"(,"model":)" + quoted(row.default_model) + rest + "}";
        break;
      case Dialect::anthropic:
        expected_body = R"({"model":"claude-opus-4-5-20251101","max_tokens":4096,"messages":[{"role":"user","content":"hi anthropic"}])" +
                        rest + "}";
        break;
      case Dialect::hosted:
        expected_body = R"({"provider":"vaska","model":"","messages":)" + msgs + rest + "}";
        break;
    }
    EXPECT_EQ(r.body, expected_body);
    EXPECT_EQ(ex.reply, default_answer(row.dialect, last));
  }
}

// Exact bodies for the request shapes that the rebuilding treats specially.
// However a connection ends (a reply, or none at all), the client reads an
// orderly end of input and never a reset: the daemon takes in every byte that
// came with the frame before it closes.
TEST_F(HttpTest, EveryConnectionEndsInAnOrderlyEndOfInput) {
  start_fakes();
  start_daemon();
  const std::string chat = R"({"provider":"openai","messages":[{"role":"user","content":"hi"}]})";
  struct Case {
    const char* what;
    std::string json;
    std::string after_frame;  // sent in the same write as the frame
    bool replied;
  };
  const Case cases[] = {
      {"answered chat", chat, "", true},
      {"answered chat with bytes after its frame", chat, "trailing", true},
      {"unknown provider", R"({"provider":"nobody","messages":[]})", "", false},
      {"not JSON", "{", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    e2e::Client client(home_);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send_raw(e2e::frame(c.json) + c.after_frame));
    const e2e::Reply r = client.read_reply();
    if (c.replied) {
      EXPECT_EQ(r.kind, e2e::Reply::Kind::reply);
      EXPECT_EQ(r.payload, content_reply("echo hi"));
      EXPECT_TRUE(r.closed_after);
    } else {
      EXPECT_EQ(r.kind, e2e::Reply::Kind::closed_without_reply);
    }
    EXPECT_FALSE(r.reset);
  }
}

TEST_F(HttpTest, RebuiltAndPassedThroughBodiesAreExact) {
  start_fakes();
  start_daemon();
  struct Case {
    const char* what;
    std::string request;
    std::string path;
    std::string body;
  };
  const Case cases[] = {
      {"anthropic: own max_tokens stays second, system and role-less messages dropped, top-level system kept",
       R"({"provider":"anthropic","model":"claude-x","max_tokens":512,"system":"be terse","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"},"junk",{"content":"r"},{"role":null,"content":"n"},{"role":"assistant","content":"a"}],"token":"k"})",
       "/v1/messages",
       R"({"model":"claude-x","max_tokens":512,"messages":[{"role":"user","content":"u"},{"role":"assistant","content":"a"}],"system":"be terse"})"},
      {"anthropic without messages gets an empty array", R"({"provider":"anthropic","model":"m"})", "/v1/messages",
       R"({"model":"m","max_tokens":4096,"messages":[]})"},
      {"openai-compatible without messages gets none; list_models false is copied",
       R"({"provider":"groq","model":"m","list_models":false})", "/openai/v1/chat/completions",
       R"({"model":"m","list_models":false})"},
      {"further members follow messages and model in the request's order",
       R"({"provider":"mistral","temperature":0.2,"messages":[{"role":"user","content":"u"}],"stream":true,"model":"mistral-small","top_p":1})",
       "/v1/chat/completions",
       R"({"messages":[{"role":"user","content":"u"}],"model":"mistral-small","temperature":0.2,"stream":true,"top_p":1})"},
      {"a model that is not a string gives the default; null messages count as none",
       R"({"provider":"openai","model":7,"messages":null})", "/v1/chat/completions", R"({"model":"gpt-5.2"})"},
      {"an empty messages array is kept", R"({"provider":"x","messages":[],"model":"grok"})", "/v1/chat/completions",
       R"({"messages":[],"model":"grok"})"},
      {"hosted chat: re-serialised, token removed, no model added",
       R"({ "messages": [ {"role": "user", "content": "u/v"} ], "token": "k", "provider": "vaska" })", "/api/chat",
       R"({"messages":[{"role":"user","content":"u\/v"}],"provider":"vaska"})"},
      {"no provider member means the hosted service", R"({"messages":[],"token":"k"})", "/api/chat",
       R"({"messages":[]})"},
      {"hosted command keeps its token", R"({ "provider": "vaska", "command": "sync/all", "token": "sk-cmd", "args": [1, 2] })",
       "/api/command", R"({"provider":"vaska","command":"sync\/all","token":"sk-cmd","args":[1,2]})"},
      {"command without provider goes to the hosted command URL", R"({"command":null,"token":"t"})", "/api/command",
       R"({"command":null,"token":"t"})"},
      {"command to another provider is posted whole to its chat URL",
       R"({"provider":"openai","command":"","token":"sk-cmd","model":""})", "/v1/chat/completions",
       R"({"provider":"openai","command":"","token":"sk-cmd","model":""})"},
      {"anthropic command is passed through too", R"({"provider":"anthropic","command":"c","token":"sk-cmd"})",
       "/v1/messages", R"({"provider":"anthropic","command":"c","token":"sk-cmd"})"},
      {"loopback command", R"({"provider":"ollama","command":{"a":1},"token":"sk-cmd"})", "/v1/chat/completions",
       R"({"provider":"ollama","command":{"a":1},"token":"sk-cmd"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ex = exchange(c.request);
    ASSERT_EQ(ex.received.size(), 1u);
    EXPECT_EQ(ex.received[0].method, "POST");
    EXPECT_EQ(ex.received[0].path, c.path);
    EXPECT_EQ(ex.received[0].body, c.body);
    EXPECT_TRUE(ex.reply.has_value());
  }
}

// Model lists: a GET of the row's models URL in the row's header style, and
// the names collected from the provider's shape.
TEST_F(HttpTest, ModelListOfEveryRowWithAModelsUrl) {
  start_fakes();
  start_daemon();
  for (const auto& row : k_rows) {
    SCOPED_TRACE(row.name);
    const std::string name = row.name, key = "sk-list-" + name;
    auto ex = exchange(R"({"provider":")" + name + R"(","list_models":true,"token":")" + key + "\"}");
    if (row.models_path == nullptr) {
      EXPECT_TRUE(ex.received.empty()) << "the built-in list needs no traffic";
      EXPECT_EQ(ex.reply, R"({"models":["zai-glm-4.7"]})");
      continue;
    }
    ASSERT_EQ(ex.received.size(), 1u);
    expect_reached(ex.received[0], row, row.models_path, "GET");
    expect_key_headers(ex.received[0], row, key);
    EXPECT_EQ(ex.received[0].body, "");
    EXPECT_EQ(ex.reply, name == "ollama" ? R"({"models":["llama3:latest","qwen2:7b"]})"
                                         : R"({"models":["model-a","model-b"]})");
  }
  // A model list that also carries a command is still a GET, and the command is not sent.
  auto ex = exchange(R"({"provider":"openai","list_models":"yes","command":"c"})");
  ASSERT_EQ(ex.received.size(), 1u);
  EXPECT_EQ(ex.received[0].method, "GET");
  EXPECT_EQ(ex.received[0].path, "/v1/models");
  EXPECT_EQ(ex.received[0].body, "");
}

// Local servers moved by the environment keep the catalogue's paths under the
// variable's base address; rows whose variable is unset, empty or malformed
// (reported at start) stay where the catalogue puts them.
TEST_F(HttpTest, LocalServersFollowBaseAddressesFromTheEnvironment) {
  start_fakes();
  start_daemon(std::vector<std::string>{trusted_ca_env(), "DIVAVO_LLAMACPP_URL=http://localhost:8081/",
                                        "OLLAMA_HOST=:8081", "DIVAVO_VLLM_URL=https://api.openai.com/proxy",
                                        "DIVAVO_MLX_URL=127.0.0.1:9", "DIVAVO_JAN_URL=",
                                        "DIVAVO_KOBOLDCPP_URL=http://127.0.0.1:8081/v1",
                                        "DIVAVO_TEXTGENWEBUI_URL=http://localhost:8081/v1/"});
  EXPECT_NE(daemon_->stderr_text().find("Warning: ignoring DIVAVO_MLX_URL='127.0.0.1:9': not an http:// or "
                                        "https:// URL; mlx stays at http://127.0.0.1:8080/v1/chat/completions\n"),
            std::string::npos)
      << daemon_->stderr_text();
  const struct {
    const char* provider;
    bool list_models;
    int port;
    const char* authority;
    const char* path;
  } cases[] = {
      {"llamacpp", false, 8081, "localhost:8081", "/v1/chat/completions"},
      {"llamacpp", true, 8081, "localhost:8081", "/v1/models"},
      {"ollama", false, 8081, "127.0.0.1:8081", "/v1/chat/completions"},
      {"ollama", true, 8081, "127.0.0.1:8081", "/api/tags"},
      {"vllm", false, 443, "api.openai.com", "/proxy/v1/chat/completions"},
      // A base URL ending in /v1, as other tools take it, names the same server.
      {"koboldcpp", false, 8081, "127.0.0.1:8081", "/v1/chat/completions"},
      {"koboldcpp", true, 8081, "127.0.0.1:8081", "/v1/models"},
      {"textgenwebui", false, 8081, "localhost:8081", "/v1/chat/completions"},
      {"localai", false, 8080, "127.0.0.1:8080", "/v1/chat/completions"},  // llamacpp's old port, unset
      {"mlx", true, 8080, "127.0.0.1:8080", "/v1/models"},                  // malformed
      {"jan", false, 1337, "127.0.0.1:1337", "/v1/chat/completions"},       // empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + (c.list_models ? " model list" : " chat"));
    const std::string provider = c.provider;
    auto ex = exchange(c.list_models ? R"({"provider":")" + provider + R"(","list_models":true})"
                                     : R"({"provider":")" + provider + R"(","messages":[{"role":"user","content":"hi"}]})");
    ASSERT_EQ(ex.received.size(), 1u);
    EXPECT_EQ(ex.received[0].port, c.port);
    EXPECT_EQ(ex.received[0].authority, c.authority);
    EXPECT_EQ(ex.received[0].path, c.path);
    EXPECT_EQ(ex.received[0].http_version, c.port == 443 ? "2.0" : "1.1");
    if (c.list_models) {
      EXPECT_TRUE(ex.reply && ex.reply->starts_with(R"({"models":[)")) << ex.reply.value_or("(none)");
    } else {
      EXPECT_EQ(ex.reply, content_reply("echo hi"));
    }
  }
}

TEST_F(HttpTest, RequestsWithoutAUsableKeyCarryOnlyTheContentType) {
  start_fakes();
  start_daemon();
  const char* requests[] = {
      R"({"provider":"anthropic","token":"","messages":[]})",
      R"({"provider":"anthropic","list_models":true})",
      R"({"provider":"openai","token":42,"messages":[]})",
      R"({"provider":"ollama","messages":[]})",
      R"({"provider":"vaska","token":null,"command":"c"})",
  };
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    auto ex = exchange(request);
    ASSERT_EQ(ex.received.size(), 1u);
    const auto& r = ex.received[0];
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_FALSE(r.header("Authorization"));
    EXPECT_FALSE(r.header("x-api-key"));
    EXPECT_FALSE(r.header("anthropic-version"));
  }
}

// How each dialect's answer becomes the client's reply.
TEST_F(HttpTest, RepliesAreTranslatedPerDialect) {
  start_fakes();
  start_daemon();
  auto chat = [](const std::string& p) {
    return R"({"provider":")" + p + R"(","messages":[{"role":"user","content":"q"}]})";
  };
  auto list = [](const std::string& p) { return R"({"provider":")" + p + R"(","list_models":true})"; };
  auto command = [](const std::string& p) { return R"({"provider":")" + p + R"(","command":"c"})"; };
  const std::string long_error(2000, 'e');
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string body;
    std::optional<std::string> expected;  // nullopt: closed without a reply
  };
  const Case cases[] = {
      // Translated chats.
      {"openai-compatible content, plain form, solidus escaped, UTF-8 unchanged", chat("openai"), 200,
       R"({"choices":[{"message":{"role":"assistant","content":"a/b \"q\" héllo ✓"}}],"usage":{"prompt_tokens":3,"completion_tokens":4}})",
       R"({"content":"a\/b \"q\" héllo ✓"})"},
      {"anthropic content[0].text", chat("anthropic"), 200,
       R"({"content":[{"type":"text","text":"line1\nline2 / end"},{"type":"text","text":"ignored"}]})",
       R"({"content":"line1\nline2 \/ end"})"},
      {"anthropic answer in the openai shape falls back to the whole body", chat("anthropic"), 200,
       R"({"choices":[{"message":{"content":"x"}}]})", content_reply(R"({"choices":[{"message":{"content":"x"}}]})")},
      {"anthropic empty content array", chat("anthropic"), 200, R"({"content":[]})", content_reply(R"({"content":[]})")},
      {"null content (a tool call) gives the whole body", chat("openai"), 200,
       R"({"choices":[{"message":{"content":null,"tool_calls":[]}}]})",
       content_reply(R"({"choices":[{"message":{"content":null,"tool_calls":[]}}]})")},
      {"empty choices", chat("together"), 200, R"({"choices":[]})", content_reply(R"({"choices":[]})")},
      {"a number as content is written as its JSON text", chat("openai"), 200,
       R"({"choices":[{"message":{"content":42}}]})", R"({"content":"42"})"},
      {"HTML error page is the content", chat("openai"), 502, "<html>bad gateway</html>",
       R"({"content":"<html>bad gateway<\/html>"})"},
      {"error string, with its quotation marks", chat("openai"), 404, R"({"error":"model not found"})",
       R"({"content":"Provider Error: \"model not found\""})"},
      {"error object in spaced JSON, before the anthropic dialect", chat("anthropic"), 401,
       R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
       R"({"content":"Provider Error: { \"type\": \"authentication_error\", \"message\": \"invalid x-api-key\" }"})"},
      {"a null error is no error", chat("groq"), 200, R"({"error":null,"choices":[{"message":{"content":"ok"}}]})",
       R"({"content":"ok"})"},
      {"a 500 with a normal body takes the normal path", chat("mistral"), 500,
       R"({"choices":[{"message":{"content":"still here"}}]})", R"({"content":"still here"})"},
      {"a long error is cut at 1023 bytes", chat("openai"), 400, R"({"error":")" + long_error + "\"}",
       content_reply(("Provider Error: \"" + long_error).substr(0, 1023))},
      {"an empty body is the empty content", chat("openai"), 204, "", R"({"content":""})"},
      {"ollama chat content from choices", chat("ollama"), 200,
       R"({"choices":[{"message":{"content":"llama says"}}],"prompt_eval_count":1,"eval_count":2})",
       R"({"content":"llama says"})"},
      {"loopback answer that is not JSON", chat("vllm"), 200, "plain words", R"({"content":"plain words"})"},
      // Pass-through: hosted chat and commands.
      {"hosted chat byte for byte", chat("vaska"), 200, " {\"reply\" : \"x/y\"}\n", " {\"reply\" : \"x/y\"}\n"},
      {"hosted chat that is not JSON", chat("vaska"), 200, "plain/text", "plain/text"},
      {"hosted chat without a body", chat("vaska"), 204, "", "{}"},
      {"hosted chat with an error member is not translated", chat("vaska"), 500, R"({"error":"boom"})",
       R"({"error":"boom"})"},
      {"command byte for byte, even not JSON", command("openai"), 200, "not json / at all ", "not json / at all "},
      {"command without a body", command("vaska"), 200, "", "{}"},
      {"command answer with an error member is passed through", command("vaska"), 401, R"({"error":{"a":1}})",
       R"({"error":{"a":1}})"},
      // Model lists.
      {"data[].id, skipping elements without a string id, keeping duplicates", list("openai"), 200,
       R"({"data":[{"id":"a/1"},{"name":"b"},"str",{"id":5},{"id":"a/1"},{"id":null},{"id":"c"}]})",
       R"({"models":["a\/1","a\/1","c"]})"},
      {"ollama models[].name with the same skipping", list("ollama"), 200,
       R"({"models":[{"name":"x"},{"id":"y"},{"name":7},{"name":"z"}]})", R"({"models":["x","z"]})"},
      {"anthropic lists from data[].id", list("anthropic"), 200, R"({"data":[{"id":"claude-a","type":"model"}]})",
       R"({"models":["claude-a"]})"},
      {"data that is an object gives an empty list", list("openai"), 200, R"({"data":{"id":"a"}})",
       R"({"models":[]})"},
      {"ollama reads models, not data", list("ollama"), 200, R"({"data":[{"id":"a"}]})", R"({"models":[]})"},
      {"empty data array", list("mlx"), 200, R"({"data":[]})", R"({"models":[]})"},
      {"a refusal with an error object is reported, spaced", list("openai"), 401,
       R"({"error":{"message":"invalid key","code":401}})",
       R"({ "error": "Provider Error: { \"message\": \"invalid key\", \"code\": 401 }" })"},
      {"an error string in a model list", list("ollama"), 500, R"({"error":"expired"})",
       R"({ "error": "Provider Error: \"expired\"" })"},
      {"a null error in a model list is no error", list("groq"), 200, R"({"error":null,"data":[{"id":"g"}]})",
       R"({"models":["g"]})"},
      {"a model list that is not JSON closes without a reply", list("openai"), 200, "<html>nope</html>",
       std::nullopt},
      {"a model list without a body closes without a reply", list("jan"), 200, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProviderReply reply;
    reply.status = c.status;
    reply.body = c.body;
    auto ex = exchange(c.request, reply);
    EXPECT_EQ(ex.received.size(), 1u);
    EXPECT_EQ(ex.reply, c.expected);
  }
}

TEST_F(HttpTest, CompressedAnswersAreDecoded) {
  start_fakes();
  start_daemon();
  const std::string body = R"({"choices":[{"message":{"content":"squeezed"}}]})";
  for (const char* encoding : {"gzip", "br", "zstd"}) {
    for (const char* provider : {"openai", "ollama", "vaska"}) {
      SCOPED_TRACE(std::string(encoding) + " from " + provider);
      ProviderReply reply;
      reply.body = body;
      reply.encoding = encoding;
      reply.qvr_token = "tok 1";  // captured by the hosted service's road, never shown
      auto ex = exchange(R"({"provider":")" + std::string(provider) + R"(","messages":[]})", reply);
      ASSERT_EQ(ex.received.size(), 1u);
      auto offered = ex.received[0].header("Accept-Encoding").value_or("");
      EXPECT_NE(offered.find(encoding), std::string::npos) << offered;
      EXPECT_EQ(ex.reply, std::string(provider) == "vaska" ? body : R"({"content":"squeezed"})");
    }
  }
}

TEST_F(HttpTest, RefusedConnectionsGiveTheSpacedErrorReply) {
  start_daemon();  // no fake providers: every port refuses
  const char* requests[] = {
      R"({"provider":"openai","messages":[]})",       R"({"provider":"ollama","messages":[]})",
      R"({"provider":"anthropic","list_models":true})", R"({"provider":"vaska","command":"c"})",
      R"({"provider":"vaska","messages":[]})",
  };
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    auto reply = ask(request);
    EXPECT_TRUE(is_transfer_failure_reply(reply)) << reply.value_or("(no reply)");
  }
}

// A transfer that cannot get a socket says the daemon is out of
// descriptors, not that the provider cannot be reached.
TEST_F(HttpTest, NoDescriptorFreeIsNamedAsSuch) {
  start_fakes();
  constexpr int k_limit = 64;
  e2e::LaunchOptions o;
  o.args = {"--debug"};
  o.home = home_.path();
  o.env = {trusted_ca_env()};
  o.open_files_limit = k_limit;
  daemon_ = std::make_unique<e2e::Daemon>(o);
  ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
  // The first transfer sets up libcurl, whose own descriptors stay open.
  ASSERT_EQ(ask(R"({"provider":"ollama","messages":[{"role":"user","content":"a"}]})"), content_reply("echo a"));
  // A provider on a port not yet connected to needs a new socket.
  const std::string chat = R"({"provider":"koboldcpp","messages":[{"role":"user","content":"b"}]})";
  {
    std::vector<e2e::Client> holders = e2e::hold_descriptors(home_, daemon_->pid(), k_limit, 1);
    ASSERT_FALSE(holders.empty());
    EXPECT_EQ(ask(chat), R"({ "error": "Provider error: divavo has no file descriptor free" })");
  }
  ASSERT_TRUE(e2e::wait_until([&] { return e2e::count_open_fds(daemon_->pid()) < k_limit / 2; }, 5s));
  EXPECT_EQ(ask(chat), content_reply("echo b"));
}

TEST_F(HttpTest, ProviderHangingUpGivesTheSpacedErrorReply) {
  start_fakes();
  start_daemon();
  for (const char* provider : {"openai", "ollama"}) {
    SCOPED_TRACE(provider);
    ProviderReply reply;
    reply.hang_up = true;
    auto ex = exchange(R"({"provider":")" + std::string(provider) + R"(","messages":[]})", reply);
    EXPECT_TRUE(is_transfer_failure_reply(ex.reply)) << ex.reply.value_or("(no reply)");
  }
}

// Which CA the daemon trusts decides whether the fake's certificate passes.
TEST_F(HttpTest, TlsVerificationFollowsTheDiscoveredCa) {
  start_fakes();
  const std::string empty_file = ca_->dir() + "/empty.pem";
  std::ofstream(empty_file).close();
  const std::string good = ca_->ca_pem(), other = ca_->other_ca_pem(), dir = ca_->dir();
  struct Case {
    const char* what;
    std::vector<std::string> env;
    bool trusted;
    std::string debug_line;      // the CA source chosen
    std::string not_debug_line;  // a source passed over
  };
  const Case cases[] = {
      {"a CA that did not sign the certificate", {"SSL_CERT_FILE=" + other}, false,
       "[DEBUG] Using CA bundle from SSL_CERT_FILE: " + other, "from CURL_CA_BUNDLE"},
      {"an empty file is passed over to the system CAs", {"SSL_CERT_FILE=" + empty_file}, false,
       "[DEBUG] Using CA", "from SSL_CERT_FILE"},
      {"no variable: the system CAs, which lack the test CA", {}, false, "[DEBUG] Using CA", "from SSL_CERT_FILE"},
      {"the test CA", {"SSL_CERT_FILE=" + good}, true, "[DEBUG] Using CA bundle from SSL_CERT_FILE: " + good,
       "from CURL_CA_BUNDLE"},
      {"a directory is passed over, CURL_CA_BUNDLE next", {"SSL_CERT_FILE=" + dir, "CURL_CA_BUNDLE=" + good}, true,
       "[DEBUG] Using CA bundle from CURL_CA_BUNDLE: " + good, "from SSL_CERT_FILE"},
      {"missing files are passed over, REQUESTS_CA_BUNDLE last",
       {"SSL_CERT_FILE=" + empty_file, "CURL_CA_BUNDLE=" + dir + "/missing.pem", "REQUESTS_CA_BUNDLE=" + good}, true,
       "[DEBUG] Using CA bundle from REQUESTS_CA_BUNDLE: " + good, "from CURL_CA_BUNDLE"},
      {"the first usable variable wins even when it is the wrong CA",
       {"SSL_CERT_FILE=" + other, "CURL_CA_BUNDLE=" + good}, false,
       "[DEBUG] Using CA bundle from SSL_CERT_FILE: " + other, "from CURL_CA_BUNDLE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_daemon(c.env);
    auto ex = exchange(R"({"provider":"openai","messages":[{"role":"user","content":"tls"}]})");
    if (c.trusted) {
      EXPECT_EQ(ex.reply, R"({"content":"echo tls"})");
      EXPECT_EQ(ex.received.size(), 1u);
    } else {
      EXPECT_TRUE(is_transfer_failure_reply(ex.reply)) << ex.reply.value_or("(no reply)");
      EXPECT_TRUE(ex.received.empty()) << "the request must not pass an unverified handshake";
    }
    const std::string err = daemon_->stderr_text();
    EXPECT_NE(err.find(c.debug_line), std::string::npos) << err;
    EXPECT_EQ(err.find(c.not_debug_line), std::string::npos) << err;
  }
}

// The CA bundle is chosen once, at start: its --debug line comes before the
// readiness message and not again for each HTTPS exchange.
TEST_F(HttpTest, TheCaBundleIsChosenOnceAtStart) {
  start_fakes();
  start_daemon(std::vector<std::string>{"SSL_CERT_FILE=" + ca_->ca_pem()});
  const std::string line = "[DEBUG] Using CA bundle from SSL_CERT_FILE: " + ca_->ca_pem();
  auto count = [&line](const std::string& text) {
    int n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  const std::string at_start = daemon_->stderr_text();
  EXPECT_EQ(count(at_start), 1) << at_start;
  EXPECT_LT(at_start.find(line), at_start.find("Divavo ready")) << at_start;
  for (int i = 0; i < 3; ++i) {
    auto ex = exchange(R"({"provider":"openai","messages":[{"role":"user","content":"tls"}]})");
    EXPECT_EQ(ex.reply, R"({"content":"echo tls"})");
  }
  EXPECT_EQ(count(daemon_->stderr_text()), 1) << daemon_->stderr_text();
}

TEST_F(HttpTest, ApiKeyNeverAppearsInDebugOutput) {
  start_fakes();
  start_daemon();
  const std::string key = "sk-CANARY-7f3a9b";
  const std::string requests[] = {
      R"({"provider":"openai","messages":[{"role":"user","content":"u"}],"token":")" + key + "\"}",
      R"({"provider":"anthropic","messages":[],"token":")" + key + "\"}",
      R"({"provider":"ollama","messages":[],"token":")" + key + "\"}",
      R"({"provider":"vaska","messages":[],"token":")" + key + "\"}",
      R"({"provider":"vaska","command":"c","token":")" + key + "\"}",
      R"({"provider":"openai","command":"c","token":")" + key + "\"}",
      R"({"provider":"openai","list_models":true,"token":")" + key + "\"}",
      R"({"provider":"anthropic","list_models":true,"token":")" + key + "\"}",
      R"({"provider":"vaska","list_models":true,"token":")" + key + "\"}",
      R"({"provider":"riradud","messages":[],"token":")" + key + "\"}",
      R"({"provider":"nobody-knows","messages":[],"token":")" + key + "\"}",
  };
  for (const auto& request : requests) ask(request);
  // A failed transfer and a provider error take their own diagnostic paths.
  ProviderReply hang_up;
  hang_up.hang_up = true;
  exchange(R"({"provider":"groq","messages":[],"token":")" + key + "\"}", hang_up);
  ProviderReply refusal;
  refusal.status = 401;
  refusal.body = R"({"error":{"message":"bad key"}})";
  exchange(R"({"provider":"mistral","list_models":true,"token":")" + key + "\"}", refusal);
  exchange(R"({"provider":"mistral","command":"c","token":")" + key + "\"}", refusal);

  ASSERT_EQ(daemon_->stop(), 0);
  const std::string err = daemon_->stderr_text();
  EXPECT_NE(err.find("[DEBUG OUTGOING REQUEST"), std::string::npos) << "debug output was expected";
  EXPECT_EQ(err.find("CANARY"), std::string::npos) << err;
}

// Many clients at once, across HTTP/2 and HTTP/1.1 providers of every dialect,
// each getting its own answer.
TEST_F(HttpTest, HundredConcurrentClientsAllGetTheirOwnAnswer) {
  start_fakes();
  ProviderReply held;
  held.default_answer = true;
  held.delay_ms = 200;  // keeps the transfers overlapping
  ASSERT_TRUE(fakes_->script(ProviderMatch{}, held));
  start_daemon();
  const ProviderRow* mix[] = {&k_rows[6], &k_rows[4], &k_rows[3], &k_rows[11], &k_rows[12],
                              &k_rows[16], &k_rows[18], &k_rows[0], &k_rows[2], &k_rows[14]};
  constexpr int k_clients = 100;
  std::vector<std::optional<std::string>> replies(k_clients);
  std::vector<std::thread> threads;
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < k_clients; ++i) {
    threads.emplace_back([&, i] {
      const ProviderRow& row = *mix[i % std::size(mix)];
      replies[i] = ask(R"({"provider":")" + std::string(row.name) +
                           R"(","messages":[{"role":"user","content":"client-)" + std::to_string(i) + "\"}]}",
                       30s);
    });
  }
  for (auto& t : threads) t.join();
  auto elapsed = std::chrono::steady_clock::now() - started;
  for (int i = 0; i < k_clients; ++i) {
    const ProviderRow& row = *mix[i % std::size(mix)];
    EXPECT_EQ(replies[i], default_answer(row.dialect, "client-" + std::to_string(i))) << row.name << " #" << i;
  }
  EXPECT_LT(elapsed, 30s);
  auto received = fakes_->requests();
  EXPECT_EQ(received.size(), static_cast<size_t>(k_clients));
  for (const auto& r : received) EXPECT_EQ(r.http_version, r.port == 443 ? "2.0" : "1.1") << r.authority;
}

// A server may answer before it has read the request body and then end the
// stream with RST_STREAM(NO_ERROR); an answer that has arrived whole must be
// kept, whatever libcurl makes of the upload it could not finish. Bodies of
// tens of KiB from 64 clients at once fill the connection's flow-control
// window, so that answers overtake uploads.
struct EarlyAnswer {
  const char* name;
  int status;
  const char* body;
  const char* expected;
};
const EarlyAnswer k_early_answers[] = {
    {"a chat answer", 200, R"({"choices":[{"message":{"role":"assistant","content":"early"}}]})",
     R"({"content":"early"})"},
    {"a refusal", 413, R"({"error":"request too large"})", R"({"content":"Provider Error: \"request too large\""})"},
};

std::string early_answer_request(size_t filler_size, int i) {
  return R"({"provider":"openai","token":"k","messages":[{"role":"user","content":")" + std::string(filler_size, 'x') +
         std::to_string(i) + "\"}]}";
}

// Under 64 clients at once every one of these answers reaches its client,
// many of them on one shared connection, each answered once: libcurl drops
// the rest of an upload whose stream the server ended after a whole answer.
TEST_F(HttpTest, EarlyAnswersOverHttp2ReachEveryClient) {
  start_fakes();
  start_daemon();
  constexpr int k_clients = 64;
  constexpr int k_rounds = 2;
  for (const EarlyAnswer& c : k_early_answers) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fakes_->reset());
    ProviderReply early;
    early.early = true;
    early.status = c.status;
    early.body = c.body;
    ASSERT_TRUE(fakes_->script(ProviderMatch{}, early));
    for (int round = 0; round < k_rounds; ++round) {
      std::vector<std::optional<std::string>> replies(k_clients);
      std::vector<std::thread> threads;
      for (int i = 0; i < k_clients; ++i)
        threads.emplace_back([&, i] { replies[i] = ask(early_answer_request(48 * 1024, i), 30s); });
      for (auto& t : threads) t.join();
      int wrong = 0;
      std::string first_wrong;
      for (const auto& reply : replies) {
        if (reply == c.expected) continue;
        if (wrong++ == 0) first_wrong = reply ? reply->substr(0, 200) : "(no reply)";
      }
      EXPECT_EQ(wrong, 0) << "round " << round << ", first: " << first_wrong;
    }
  }
}

// Clients that hang up while their transfers run must not disturb the
// others, and every descriptor of theirs must be released.
TEST_F(HttpTest, ClientHangingUpMidTransferLeavesOthersUnharmed) {
  start_fakes();
  ProviderReply held;
  held.default_answer = true;
  held.delay_ms = 10000;  // far beyond the checks below: only the hang-up can end these
  ASSERT_TRUE(fakes_->script(ProviderMatch{"127.0.0.1", 5001, "", ""}, held));
  ASSERT_TRUE(fakes_->script(ProviderMatch{"api.together.xyz", 443, "", ""}, held));
  start_daemon();
  auto chat = [](const char* provider, const std::string& text) {
    return R"({"provider":")" + std::string(provider) + R"(","messages":[{"role":"user","content":")" + text +
           "\"}]}";
  };
  // The transfer engine comes up with the first transfer (its wake-up pair is
  // among the unix sockets), so the census starts after one chat.
  ASSERT_EQ(ask(chat("openai", "warm")), content_reply("echo warm"));
  const e2e::DescriptorCensus before = e2e::take_census(daemon_->pid());
  ASSERT_GT(before.unix_sockets, 0) << "the listening socket at least";
  ASSERT_EQ(before.tcp_by_remote_port.count(5001), 0u);

  std::vector<e2e::Client> leavers;
  for (int i = 0; i < 4; ++i) {
    leavers.emplace_back(home_);
    ASSERT_TRUE(leavers.back().connected());
    ASSERT_TRUE(leavers.back().send_frame(chat(i % 2 ? "koboldcpp" : "together", "leaving")));
  }
  ASSERT_EQ(fakes_->wait_for_requests(5, 10s).size(), 5u) << "the held transfers never reached the fakes";
  for (auto& c : leavers) c.close();

  // Others keep being served while the abandoned transfers are dropped.
  std::vector<std::optional<std::string>> replies(6);
  std::vector<std::thread> stayers;
  for (int i = 0; i < 6; ++i) {
    stayers.emplace_back([&, i] { replies[i] = ask(chat(i % 2 ? "openai" : "jan", "stay-" + std::to_string(i))); });
  }
  for (auto& t : stayers) t.join();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(replies[i], content_reply("echo stay-" + std::to_string(i))) << i;

  // Every client socket is closed and no connection to the abandoned HTTP/1.1
  // provider survives (a half-read answer cannot be reused). Idle connections
  // kept for reuse by the others are fine.
  e2e::DescriptorCensus after;
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        after = e2e::take_census(daemon_->pid());
        return after.unix_sockets == before.unix_sockets && after.others == before.others &&
               after.tcp_by_remote_port.count(5001) == 0;
      },
      4s))
      << "unix sockets " << after.unix_sockets << " (before " << before.unix_sockets << "), other descriptors "
      << after.others << " (before " << before.others << "), connections to koboldcpp "
      << after.tcp_by_remote_port[5001];
  // The abandoned providers still serve new clients.
  ASSERT_TRUE(fakes_->reset());
  EXPECT_EQ(ask(chat("koboldcpp", "again")), content_reply("echo again"));
  EXPECT_EQ(ask(chat("together", "again")), content_reply("echo again"));
  EXPECT_EQ(daemon_->stop(), 0);
}

// While providers think, the daemon waits instead of spinning.
TEST_F(HttpTest, WaitingForASlowProviderCostsAlmostNoCpu) {
  start_fakes();
  ProviderReply held;
  held.default_answer = true;
  held.delay_ms = 3000;
  ASSERT_TRUE(fakes_->script(ProviderMatch{}, held));
  start_daemon();
  const long cpu_before = e2e::cpu_time_ms(daemon_->pid());
  ASSERT_GE(cpu_before, 0);
  auto started = std::chrono::steady_clock::now();
  std::optional<std::string> over_http2, over_http1;
  std::thread a([&] { over_http2 = ask(R"({"provider":"openai","messages":[{"role":"user","content":"slow"}]})"); });
  std::thread b([&] { over_http1 = ask(R"({"provider":"ollama","messages":[{"role":"user","content":"slow"}]})"); });
  a.join();
  b.join();
  auto elapsed = std::chrono::steady_clock::now() - started;
  const long cpu_used = e2e::cpu_time_ms(daemon_->pid()) - cpu_before;
  EXPECT_EQ(over_http2, R"({"content":"echo slow"})");
  EXPECT_EQ(over_http1, R"({"content":"echo slow"})");
  EXPECT_GE(elapsed, 2900ms);
  RecordProperty("daemon_cpu_ms", std::to_string(cpu_used));
  EXPECT_LT(cpu_used, 300) << "daemon CPU time while waiting, ms";
}

// Kilobytes of a process's resident memory, -1 if unreadable.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// After a burst of clients with large chats the daemon, once idle, gives the
// heap's pages back: its resident memory falls to near what it was before.
// The sanitizers' allocator keeps its own pages, so the test needs glibc's.
TEST_F(HttpTest, HeapIsGivenBackOnceIdleAfterABurst) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator does not trim";
#endif
  start_fakes();
  ProviderReply held;
  held.default_answer = true;
  // Keeps the burst's chats in the daemon together: the trim follows only a
  // burst of at least 64 clients at once (or 256 one after another), and
  // reading and sending 80 large requests takes the daemon a while.
  held.delay_ms = 1000;
  ASSERT_TRUE(fakes_->script(ProviderMatch{}, held));
  // --log, not --debug: the chats' bodies need not be printed.
  start_daemon_with({"--log"});
  const pid_t pid = daemon_->pid();
  // A first chat sets up libcurl and TLS, which the comparison must not count.
  ASSERT_EQ(ask(R"({"provider":"openai","messages":[{"role":"user","content":"warm"}]})"),
            R"({"content":"echo warm"})");
  const long before_kib = resident_kib(pid);
  ASSERT_GT(before_kib, 0);

  constexpr int k_clients = 80;
  const std::string text(256 * 1024, 'h');  // echoed back: each chat holds about 1 MiB at its peak
  std::vector<std::optional<std::string>> replies(k_clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < k_clients; ++i)
    threads.emplace_back([&, i] {
      replies[i] = ask(R"({"provider":"openai","messages":[{"role":"user","content":")" + text + "\"}]})", 30s);
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < k_clients; ++i) EXPECT_EQ(replies[i], R"({"content":"echo )" + text + "\"}") << "#" << i;
  const long burst_kib = resident_kib(pid);

  long idle_kib = burst_kib;
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        idle_kib = resident_kib(pid);
        return idle_kib >= 0 && idle_kib < before_kib + 8 * 1024;
      },
      5s))
      << "resident KiB before the burst " << before_kib << ", right after it " << burst_kib << ", idle " << idle_kib;
  std::printf("resident memory: %ld KiB before the burst, %ld KiB right after it, %ld KiB once idle\n", before_kib,
              burst_kib, idle_kib);
}

}  // namespace

namespace {

// True when `text` is one JSON value that a strict, UTF-8 checking parser accepts.
bool is_valid_utf8_json(const std::string& text) {
  json_tokener* tokener = json_tokener_new();
  json_tokener_set_flags(tokener, JSON_TOKENER_STRICT | JSON_TOKENER_VALIDATE_UTF8);
  json_object* parsed = json_tokener_parse_ex(tokener, text.c_str(), static_cast<int>(text.size()));
  bool ok = parsed != nullptr && json_tokener_get_error(tokener) == json_tokener_success;
  json_object_put(parsed);
  json_tokener_free(tokener);
  return ok;
}

// A provider's long error text of multi-byte characters is cut for the
// reply; the cut must fall between characters.
TEST_F(HttpTest, CutErrorTextsStayValidUtf8) {
  start_fakes();
  start_daemon();
  for (const std::string character : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
    std::string error = "x";  // "Provider Error: \"x" is 18 bytes, so no width divides the room left
    while (error.size() < 1500) error += character;
    for (const char* request : {R"({"provider":"openai","messages":[]})", R"({"provider":"openai","list_models":true})"}) {
      SCOPED_TRACE(std::to_string(character.size()) + "-byte characters, " + request);
      ProviderReply reply;
      reply.status = 400;
      reply.body = R"({"error":")" + error + "\"}";
      auto ex = exchange(request, reply);
      ASSERT_TRUE(ex.reply.has_value());
      EXPECT_TRUE(is_valid_utf8_json(*ex.reply)) << *ex.reply;
      EXPECT_NE(ex.reply->find("Provider Error: \\\"x" + character), std::string::npos);
    }
  }
}

// A key holding a line break would put header lines of the client's choosing
// into the provider request; one holding a NUL would be cut silently.
TEST_F(HttpTest, KeysWithLineBreaksOrNulAreNeverSent) {
  start_fakes();
  start_daemon();
  const std::string requests[] = {
      R"({"provider":"openai","messages":[],"token":"sk-CANARY\r\nX-Injected: yes"})",
      R"({"provider":"anthropic","messages":[],"token":"sk-CANARY\nX-Injected: yes"})",
      R"({"provider":"ollama","messages":[],"token":"sk-CANARY\rX-Injected: yes"})",
      R"({"provider":"groq","list_models":true,"token":"sk-CANARY\u0000X-Injected: yes"})",
      R"({"provider":"vaska","command":"c","token":"sk-CANARY\r\n"})",
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request);
    ASSERT_TRUE(fakes_->reset());
    e2e::Client client(home_);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send_frame(request));
    EXPECT_TRUE(client.read_closed()) << "closed without a reply, like any malformed request";
    // A request sent after it is the only one the providers ever see.
    EXPECT_EQ(ask(R"({"provider":"ollama","messages":[{"role":"user","content":"after"}]})"),
              content_reply("echo after"));
    auto received = fakes_->requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_FALSE(received[0].header("X-Injected"));
    EXPECT_FALSE(received[0].header("Authorization"));
  }
  ASSERT_EQ(daemon_->stop(), 0);
  const std::string err = daemon_->stderr_text();
  EXPECT_NE(err.find("[ERR] Refused request: its key holds a line break or NUL"), std::string::npos) << err;
  EXPECT_EQ(err.find("CANARY"), std::string::npos) << err;
}

// A provider answering without end is cut off at 64 MiB with a failed-transfer
// reply, and the daemon serves on. The fake streams the body as it is read.
TEST_F(HttpTest, OversizedResponseBodyGivesTheFailedTransferReply) {
  start_fakes();
  start_daemon();
  ProviderReply huge;
  huge.body = std::string(1 << 20, 'x');
  huge.repeat = 65;
  auto ex = exchange(R"({"provider":"ollama","messages":[]})", huge);
  const std::string expected = R"({ "error": "Provider error: Response body larger than 64 MiB" })";
  EXPECT_TRUE(ex.reply == expected) << (ex.reply ? ex.reply->substr(0, 200) : "(no reply)");
  ASSERT_TRUE(fakes_->reset());
  EXPECT_EQ(ask(R"({"provider":"ollama","messages":[{"role":"user","content":"still here"}]})", 20s),
            content_reply("echo still here"));
}

}  // namespace
