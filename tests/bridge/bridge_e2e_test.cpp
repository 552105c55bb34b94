// divavo-bridge run as a program, the way a user runs it: as the daemon's
// user, in front of the real daemon, with fake providers inside the test's
// own network namespace. The official OpenAI client (openai_client.js) is the
// HTTP client for the everyday cases; libcurl sends the malformed ones no
// real client would.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "fake_providers.h"
#include "harness.h"
#include "tool_runner.h"

namespace {

using namespace std::chrono_literals;
using tools_test::run_tool;
using tools_test::tool_run;

constexpr int k_bridge_port = 8377;
const std::string k_base_url = "http://127.0.0.1:8377/v1";

std::string describe(const tool_run& r) {
  return "status " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

struct http_reply {
  long status = 0;
  std::string body;
  std::string content_type;
};

size_t append_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request to the bridge with libcurl; status 0 when it failed.
http_reply http(const std::string& method, const std::string& path, const std::string& body,
                const std::vector<std::string>& headers) {
  http_reply reply;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return reply;
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  const std::string url = "http://127.0.0.1:" + std::to_string(k_bridge_port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST" || !body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    char* type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    if (type != nullptr) reply.content_type = type;
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

e2e::ProviderReply reply_with(int status, std::string body) {
  e2e::ProviderReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.ok());
    if (!e2e::enter_test_network()) GTEST_SKIP() << "needs root for a private network namespace";
    ca_ = std::make_unique<e2e::TestCa>();
    ASSERT_TRUE(ca_->ok());
    fakes_ = std::make_unique<e2e::FakeProviders>(*ca_);
    ASSERT_TRUE(fakes_->start());
    daemon_ = std::make_unique<e2e::Daemon>(home_, std::vector<std::string>{"--debug"},
                                            std::vector<std::string>{"SSL_CERT_FILE=" + ca_->ca_pem()});
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
  }

  void TearDown() override {
    if (bridge_ && bridge_->started() && !bridge_->exited()) {
      EXPECT_EQ(bridge_->stop(), 0) << "the bridge did not stop cleanly on SIGTERM\n" << bridge_->stderr_text();
    }
    if (bridge_) {
      EXPECT_FALSE(bridge_->has_sanitizer_report()) << bridge_->stderr_text();
    }
  }

  std::vector<std::string> user_env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> env{"HOME=" + home_.path(), "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // The bridge as the daemon's user: the daemon's peer check admits only its
  // own user (and root), and the bridge is that user's tool.
  void start_bridge(std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    e2e::LaunchOptions o;
    o.binary = e2e::reachable_copy(DIVAVO_BRIDGE_BINARY);
    o.args = std::move(args);
    o.home = home_.path();
    o.env = std::move(env);
    bridge_ = std::make_unique<e2e::Daemon>(std::move(o));
    ASSERT_TRUE(bridge_->wait_for_stderr("divavo-bridge: serving http://127.0.0.1:8377/v1", 15s))
        << bridge_->stderr_text();
    tool_run r = bridge_tool({"--print-token"});
    ASSERT_EQ(r.status, 0) << describe(r);
    ASSERT_EQ(r.out.size(), 65u) << describe(r);
    token_ = r.out.substr(0, 64);
  }

  tool_run bridge_tool(std::vector<std::string> args) const {
    return run_tool({e2e::reachable_copy(DIVAVO_BRIDGE_BINARY), std::move(args), user_env(), {}});
  }

  tool_run client(std::vector<std::string> args, std::string input = {}) const {
    return run_tool({e2e::reachable_copy(DIVAVO_CLIENT_BINARY), std::move(args), user_env(), std::move(input)});
  }

  // The official OpenAI client, run by node as the test's own user (the
  // checkout holding its package may be closed to the daemon's user).
  tool_run openai_case(const std::string& name, std::vector<std::string> extra_env = {}) const {
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=/tmp", "BRIDGE_URL=" + k_base_url,
                                 "BRIDGE_TOKEN=" + token_};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    tools_test::tool_launch launch{DIVAVO_NODE, {DIVAVO_BRIDGE_TESTS_DIR "/openai_client.js", name}, env, {}};
    launch.keep_credentials = true;
    return run_tool(launch, 90s);
  }

  std::string auth() const { return "Authorization: Bearer " + token_; }

  size_t requests_to(const std::string& host, int port, const std::string& method) {
    size_t n = 0;
    for (const e2e::RecordedRequest& r : fakes_->requests()) {
      if (r.host == host && r.port == port && r.method == method) ++n;
    }
    return n;
  }

  e2e::TempHome home_;
  std::unique_ptr<e2e::TestCa> ca_;
  std::unique_ptr<e2e::FakeProviders> fakes_;
  std::unique_ptr<e2e::Daemon> daemon_;
  std::unique_ptr<e2e::Daemon> bridge_;
  std::string token_;
};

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

TEST_F(BridgeTest, OfficialClientStreamsTheWholeAnswerInOneChunk) {
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  tool_run r = openai_case("stream");
  ASSERT_EQ(r.status, 0) << describe(r);
  // The provider itself was asked for one whole answer, not a stream.
  for (const e2e::RecordedRequest& q : fakes_->requests()) {
    EXPECT_EQ(q.body.find("\"stream\""), std::string::npos) << q.host << ": " << q.body;
  }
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
      {"unknown path", "GET", "/v1/embeddings", "", 404, "unknown path /v1/embeddings"},
      {"unknown path, POST", "POST", "/v1/completions", "{}", 404, "unknown path /v1/completions"},
      {"wrong method", "GET", chat, "", 405, "GET is not allowed on /v1/chat/completions"},
      {"wrong method", "DELETE", "/v1/models", "", 405, "DELETE is not allowed on /v1/models"},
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
                                    "Authorization: Basic " + token_, "Authorization: Bearer " + token_ + "0"}) {
    http_reply reply = http("GET", "/v1/embeddings", "", {header});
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
}

}  // namespace
