// divavo-client and divavo-usage run as programs, the way a user runs them:
// against no daemon, against hand-made ledgers, and against the real daemon
// with fake companions and fake providers inside the test's own network
// namespace.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>

#include "fake_providers.h"
#include "foreign_listener.h"
#include "owned_memory.h"
#include "harness.h"
#include "ledger_builder.h"
#include "tool_runner.h"

namespace {

e2e::ProviderReply provider_reply(int status, std::string body) {
  e2e::ProviderReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}


using namespace std::chrono_literals;
using tools_test::run_tool;
using tools_test::tool_run;
using e2e::ProviderMatch;

constexpr int k_ok = 0, k_error_reply = 1, k_bad_usage = 2, k_not_running = 3, k_no_reply = 4;

const std::string k_closed_line =
    "divavo-client: divavo closed the connection without a reply: unknown provider or malformed request\n";

const std::string k_known_providers =
    "riradud, apple, vaska, cerebras, gemini, groq, anthropic, mistral, openai, openrouter, perplexity, together, x, "
    "ollama, mlx, llmstudio, koboldcpp, llamacpp, vllm, localai, jan, textgenwebui\n";

std::string describe(const tool_run& r) {
  return "status " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(home_.ok()); }

  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> all{"HOME=" + home_.path(), "PATH=/usr/bin:/bin"};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

  tool_run client(std::vector<std::string> args, std::vector<std::string> extra_env = {},
                  std::string input = {}) const {
    return run_tool({e2e::reachable_copy(DIVAVO_CLIENT_BINARY), std::move(args), env(std::move(extra_env)),
                     std::move(input)});
  }

  tool_run usage(std::vector<std::string> args, std::vector<std::string> whole_env) const {
    return run_tool({e2e::reachable_copy(DIVAVO_USAGE_BINARY), std::move(args), std::move(whole_env), {}});
  }
  tool_run usage(std::vector<std::string> args = {}) const { return usage(std::move(args), env()); }

  std::string not_running_line() const {
    return "divavo-client: divavo is not running: start it with 'systemctl --user start divavo' or by running "
           "'divavo' (nothing listens on " + home_.socket_path() + ")\n";
  }

  e2e::TempHome home_;
};


// YYYYMMDD of the local day `back` days before today, as the tool counts days.
uint32_t local_day(int back) {
  time_t when = time(nullptr);
  struct tm t {};
  localtime_r(&when, &t);
  t.tm_mday -= back;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  mktime(&t);
  return static_cast<uint32_t>((t.tm_year + 1900) * 10000 + (t.tm_mon + 1) * 100 + t.tm_mday);
}

std::string day_text(uint32_t day) {
  char text[16];
  snprintf(text, sizeof text, "%04u-%02u-%02u", day / 10000, day / 100 % 100, day % 100);
  return text;
}

// ---------------------------------------------------------------------------
// Without a daemon

TEST_F(ToolsTest, ClientWithoutADaemonSaysHowToStartIt) {
  tool_run r = client({"-p", "openai", "hello"});
  EXPECT_EQ(r.status, k_not_running) << describe(r);
  EXPECT_EQ(r.err, not_running_line());
  EXPECT_EQ(r.out, "");

  // A socket file left behind by a daemon that is gone reads the same.
  ASSERT_TRUE(e2e::make_dead_socket_file(home_.socket_path(), e2e::daemon_uid()));
  r = client({"--list-models"});
  EXPECT_EQ(r.status, k_not_running) << describe(r);
  EXPECT_EQ(r.err, not_running_line());
}

TEST_F(ToolsTest, ClientRefusesBadCommandLinesBeforeConnecting) {
  // With no daemon, anything that got as far as connecting would exit 3.
  const struct {
    std::vector<std::string> args;
    std::string input;
    std::vector<std::string> env;
    std::string err_start;
  } cases[] = {
      {{"--token", "sk-secret", "hi"}, "", {}, "divavo-client: API keys are not taken from the command line"},
      {{"--api-key=sk-secret", "hi"}, "", {}, "divavo-client: API keys are not taken from the command line"},
      {{"--list-models", "--raw"}, "", {}, "divavo-client: --list-models, --command, --embed and --raw exclude each other"},
      {{"-p", "openai", "--embed"}, "\n\n", {}, "divavo-client: no text to embed"},
      {{"--dimensions", "8", "hi"}, "", {}, "divavo-client: --dimensions goes only with --embed"},
      {{"--list-models", "extra"}, "", {}, "divavo-client: unexpected argument 'extra'"},
      {{"--command", "{\"op\":"}, "", {}, "divavo-client: --command needs JSON text: the JSON text is incomplete"},
      {{"--raw", "-p", "openai"}, "{}", {}, "divavo-client: --raw sends standard input unchanged"},
      {{"--raw"}, "", {}, "divavo-client: --raw needs a JSON request on standard input"},
      {{"-p", "openai"}, "\n\n", {}, "divavo-client: no question"},
      {{"--token-env", "WORK_KEY", "hi"}, "", {}, "divavo-client: --token-env names WORK_KEY, which is not set"},
      {{"--token-env", "WORK_KEY", "hi"}, "", {"WORK_KEY="}, "divavo-client: --token-env names WORK_KEY"},
      {{"--timeout", "0", "hi"}, "", {}, "divavo-client: --timeout needs a whole number"},
      {{"--no-such-option"}, "", {}, ""},
      // Names the daemon would close the connection on, named with what it knows.
      {{"-p", "nosuch", "hi"}, "", {}, "divavo-client: unknown provider 'nosuch'; known: " + k_known_providers},
      {{"-p", "OpenAI", "--list-models"}, "", {}, "divavo-client: unknown provider 'OpenAI'; known: "},
      {{"hi"}, "", {"DIVAVO_PROVIDER=nosuch"},
       "divavo-client: unknown provider 'nosuch' (from DIVAVO_PROVIDER); known: riradud, "},
  };
  for (const auto& c : cases) {
    tool_run r = client(c.args, c.env, c.input);
    EXPECT_EQ(r.status, k_bad_usage) << (c.args.empty() ? "" : c.args[0]) << "\n" << describe(r);
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << describe(r);
    EXPECT_NE(r.err.find("Try 'divavo-client --help'."), std::string::npos) << describe(r);
    EXPECT_EQ(r.err.find("sk-secret"), std::string::npos) << "a key was echoed: " << r.err;
  }
}

TEST_F(ToolsTest, BothToolsExplainThemselves) {
  tool_run r = client({"--help"});
  EXPECT_EQ(r.status, k_ok) << describe(r);
  EXPECT_EQ(r.out.rfind("Usage: divavo-client", 0), 0u);
  for (const char* text : {"--list-models", "--command JSON", "--raw", "--token-env NAME", "--json",
                           "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "XAI_API_KEY", "VASKA_API_KEY", "Exit status"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  }
  r = usage({"--help"});
  EXPECT_EQ(r.status, k_ok) << describe(r);
  EXPECT_EQ(r.out.rfind("Usage: divavo-usage", 0), 0u);
  EXPECT_NE(r.out.find("--json"), std::string::npos);

  r = client({"--version"});
  EXPECT_EQ(r.status, k_ok) << describe(r);
  EXPECT_EQ(r.out.rfind("divavo-client ", 0), 0u) << r.out;
  r = usage({"-V"});
  EXPECT_EQ(r.status, k_ok) << describe(r);
  EXPECT_EQ(r.out.rfind("divavo-usage ", 0), 0u) << r.out;
}

TEST_F(ToolsTest, UsageReportsHandMadeLedgers) {
  using ledger_test::ledger_bytes;
  ASSERT_EQ(mkdir(home_.vaska_dir().c_str(), 0755), 0);
  const std::string path = home_.usage_file();
  std::vector<ledger_test::record> thirty_two;
  for (int i = 0; i < 32; ++i) thirty_two.push_back({"p" + std::to_string(i), 1, 1, 1, 5, 5, 5, 5});
  std::string other_version = ledger_bytes({});
  other_version[4] = 0x03;

  const struct {
    const char* what;
    std::optional<std::string> bytes;  // nullopt: no file
    std::vector<std::string> args;
    int status;
    std::string out;  // expected start of standard output
    std::string err;  // expected standard error
  } cases[] = {
      {"missing", std::nullopt, {}, 1, "",
       "divavo-usage: no usage ledger at " + path + ": divavo creates it when it starts (has it run for this user yet?)\n"},
      {"short", std::string(100, '\0'), {}, 1, "",
       "divavo-usage: " + path + " is too short to be a usage ledger: 100 bytes, expected at least 2320\n"},
      {"other version", other_version, {}, 1, "",
       "divavo-usage: " + path + " is a usage ledger of format version 3, this tool reads version 2 "
       "(header 4B 53 41 56 03 00 00 00, expected 4B 53 41 56 02 00 00 00)\n"},
      {"empty", ledger_bytes({}), {}, 0, "No usage recorded yet.\n", ""},
      {"a few", ledger_bytes({{"openai", 700, 300, 4, 4000, 500, 2000, 900}, {"ollama", 10, 20, 1, 42, 42, 42, 42}}),
       {}, 0,
       "PROVIDER  REQUESTS  TOKENS_IN  TOKENS_OUT  AVG_MS  MIN_MS  MAX_MS  LAST_MS\n"
       "openai           4        700         300    1000     500    2000      900\n"
       "ollama           1         10          20      42      42      42       42\n",
       ""},
      {"a few as JSON", ledger_bytes({{"ollama", 10, 20, 1, 42, 42, 42, 42}}), {"--json"}, 0,
       "{\n  \"ledger\": \"" + path + "\",\n  \"providers\": [\n    {\n      \"provider\": \"ollama\",\n"
       "      \"requests\": 1,\n      \"tokens_in\": 10,\n      \"tokens_out\": 20,\n      \"latency_avg_ms\": 42,\n",
       ""},
      {"count above 32", ledger_bytes(thirty_two, 40), {}, 0, "PROVIDER  REQUESTS",
       "divavo-usage: note: the ledger claims 40 providers but holds at most 32; showing the first 32\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(path.c_str());
    if (c.bytes) {
      ASSERT_TRUE(ledger_test::write_file(path, *c.bytes));
      chmod(path.c_str(), 0444);
    }
    tool_run r = usage(c.args);
    EXPECT_EQ(r.status, c.status) << describe(r);
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << describe(r);
    EXPECT_EQ(r.err, c.err);
    if (c.bytes) {
      // The tool never writes the ledger.
      std::string after(c.bytes->size(), '\0');
      FILE* f = fopen(path.c_str(), "rb");
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(fread(after.data(), 1, after.size(), f), after.size());
      fclose(f);
      EXPECT_EQ(after, *c.bytes);
    }
  }
  tool_run r = usage({}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(r.status, k_bad_usage) << describe(r);
  EXPECT_NE(r.err.find("HOME is not set"), std::string::npos);
  r = usage({"--file", path});
  EXPECT_EQ(r.status, k_ok) << describe(r);
}

// ---------------------------------------------------------------------------
// Against the real daemon

// The totals divavo-usage --json reports for one provider.
struct provider_totals {
  uint64_t requests = 0, tokens_in = 0, tokens_out = 0;
};

std::map<std::string, provider_totals> parse_usage_json(const std::string& text) {
  std::map<std::string, provider_totals> totals;
  json_object* doc = json_tokener_parse(text.c_str());
  json_object* providers = nullptr;
  if (doc != nullptr && json_object_object_get_ex(doc, "providers", &providers)) {
    for (size_t i = 0; i < json_object_array_length(providers); ++i) {
      json_object* p = json_object_array_get_idx(providers, i);
      auto get = [&](const char* key) {
        json_object* v = nullptr;
        return json_object_object_get_ex(p, key, &v) ? json_object_get_uint64(v) : 0;
      };
      json_object* name = nullptr;
      json_object_object_get_ex(p, "provider", &name);
      totals[json_object_get_string(name)] = {get("requests"), get("tokens_in"), get("tokens_out")};
    }
  }
  json_object_put(doc);
  return totals;
}

class ToolsWithDaemonTest : public ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    if (!e2e::enter_test_network()) GTEST_SKIP() << "needs root for a private network namespace";
  }

  void start_daemon(std::vector<std::string> env = {}) {
    daemon_ = std::make_unique<e2e::Daemon>(home_, std::vector<std::string>{"--debug"}, std::move(env));
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
  }

  std::map<std::string, provider_totals> usage_totals() {
    tool_run r = usage({"--json"});
    EXPECT_EQ(r.status, k_ok) << describe(r);
    return parse_usage_json(r.out);
  }

  std::unique_ptr<e2e::Daemon> daemon_;
};

TEST_F(ToolsWithDaemonTest, BuiltInModelListAndEveryWayOfNotGettingAnAnswer) {
  ASSERT_NO_FATAL_FAILURE(start_daemon());

  tool_run r = client({"-p", "vaska", "--list-models"});
  EXPECT_EQ(r.status, k_ok) << describe(r);
  EXPECT_EQ(r.out, "zai-glm-4.7\n");
  EXPECT_EQ(r.err, "");
  r = client({"--list-models", "--json"});  // the provider defaults to vaska
  EXPECT_EQ(r.status, k_ok) << describe(r);
  EXPECT_EQ(r.out, "{\"models\":[\"zai-glm-4.7\"]}\n");

  r = client({"-p", "vaska", "--list-models"}, {"DIVAVO_PROVIDER=apple"});  // -p wins over the default
  EXPECT_EQ(r.status, k_ok) << describe(r);
  EXPECT_EQ(r.out, "zai-glm-4.7\n");

  // Requests the daemon closes without a reply.
  for (const char* raw : {"{\"provider\":\"no-such-provider\"}", "null", "{\"provider\": ", "[1, 2]"}) {
    r = client({"--raw"}, {"DIVAVO_PROVIDER=openai"}, raw);  // sent as it is, whatever the default
    EXPECT_EQ(r.status, k_no_reply) << raw << "\n" << describe(r);
    EXPECT_EQ(r.err, k_closed_line);
  }

  // Error replies: a companion that is not running, a provider nobody serves.
  r = client({"-p", "riradud", "-m", "mlx-model", "hello"});
  EXPECT_EQ(r.status, k_error_reply) << describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "divavo-client: riradud not running. Start with: riradud <model.vaska>\n");
  r = client({"-p", "apple", "--json", "hello"});
  EXPECT_EQ(r.status, k_error_reply) << describe(r);
  EXPECT_EQ(r.out, "{ \"error\": \"pomad not running. Start with: pomad\" }\n");
  EXPECT_EQ(r.err, "divavo-client: pomad not running. Start with: pomad\n");
  r = client({"-p", "ollama", "hello"});  // nothing listens on 11434 in this namespace
  EXPECT_EQ(r.status, k_error_reply) << describe(r);
  EXPECT_EQ(r.err.rfind("divavo-client: Provider error: ", 0), 0u) << describe(r);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);

  // After a stop the socket is gone.
  EXPECT_EQ(daemon_->stop(), 0);
  r = client({"hello"});
  EXPECT_EQ(r.status, k_not_running) << describe(r);
  EXPECT_EQ(r.err, not_running_line());
}

TEST_F(ToolsWithDaemonTest, CompanionReceivesExactlyWhatTheClientBuilt) {
  e2e::FakeCompanion pomad(home_.apple_socket_path());
  ASSERT_TRUE(pomad.ok());
  pomad.set_reply(e2e::replying(R"({"content":"hello there","tokens_in":3,"tokens_out":2})"));
  ASSERT_NO_FATAL_FAILURE(start_daemon());

  // A key variable of another provider is never sent to this one.
  tool_run r = client({"-p", "apple", "-m", "m1", "--system", "be brief", "two", "words"},
                      {"OPENAI_API_KEY=sk-not-for-apple"});
  EXPECT_EQ(r.status, k_ok) << describe(r);
  EXPECT_EQ(r.out, "hello there\n");
  r = client({}, {"DIVAVO_PROVIDER=apple"}, "from\nstandard input\n");  // the default provider
  EXPECT_EQ(r.status, k_ok) << describe(r);
  r = client({"-p", "apple", "--command", "{\"op\": \"status\"}"});
  EXPECT_EQ(r.status, k_ok) << describe(r);
  EXPECT_EQ(r.out, "{\"content\":\"hello there\",\"tokens_in\":3,\"tokens_out\":2}\n");  // commands print the reply
  const std::string raw = "{ \"provider\" : \"apple\", \"token\": \"t\",\n  \"anything\": [1, {\"x\": null}] }";
  r = client({"--raw"}, {"DIVAVO_PROVIDER=openai"}, raw);  // sent as it is, whatever the default
  EXPECT_EQ(r.status, k_ok) << describe(r);

  std::vector<std::string> frames = pomad.wait_for_requests(4);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0], e2e::frame(R"({"provider":"apple","model":"m1","messages":[{"role":"system","content":"be brief"},)"
                                  R"({"role":"user","content":"two words"}]})"));
  EXPECT_EQ(frames[1], e2e::frame(R"({"provider":"apple","messages":[{"role":"user","content":"from\nstandard input"}]})"));
  EXPECT_EQ(frames[2], e2e::frame(R"({"provider":"apple","command":{"op":"status"}})"));
  EXPECT_EQ(frames[3], e2e::frame(raw));

  auto totals = usage_totals();
  ASSERT_EQ(totals.count("apple"), 1u);
  EXPECT_EQ(totals["apple"].requests, 4u);
  EXPECT_EQ(totals["apple"].tokens_in, 12u);
  EXPECT_EQ(totals["apple"].tokens_out, 8u);
  r = usage();
  EXPECT_EQ(r.status, k_ok) << describe(r);
  EXPECT_NE(r.out.find("\napple "), std::string::npos) << r.out;
}

TEST_F(ToolsWithDaemonTest, ClientTimeLimitEndsAWaitForASilentCompanion) {
  e2e::FakeCompanion riradud(home_.mlx_socket_path());
  ASSERT_TRUE(riradud.ok());
  e2e::CompanionReply silent;
  silent.never_reply = true;
  riradud.set_reply(silent);
  ASSERT_NO_FATAL_FAILURE(start_daemon());

  tool_run r = client({"-p", "riradud", "--timeout", "1", "hello"});
  EXPECT_EQ(r.status, k_no_reply) << describe(r);
  EXPECT_EQ(r.err, "divavo-client: no reply from divavo within the time limit\n");
  // The daemon notices the client leaving and lets go of the companion.
  EXPECT_TRUE(riradud.wait_closed_by_daemon(1));
}

// With a HOME that other users may write, one of them can take the socket
// before divavo starts: the client sends that listener nothing, key or
// question, and the daemon names who holds the path and the shared HOME.
TEST_F(ToolsWithDaemonTest, AListenerOfAnotherUserIsSentNothing) {
  constexpr uid_t k_other_uid = 4242;
  ASSERT_EQ(chmod(home_.path().c_str(), 01777), 0);
  tools_test::foreign_listener stranger(home_.socket_path(), k_other_uid);
  ASSERT_TRUE(stranger.listening());
  const std::string refusal = "divavo-client: refusing " + home_.socket_path() + ": another user (uid 4242) listens "
                              "on it, not divavo running as you (uid " + std::to_string(e2e::daemon_uid()) +
                              "), so nothing was sent; make HOME writable only by you (chmod go-w \"$HOME\") and "
                              "start divavo again\n";
  struct attempt {
    std::vector<std::string> args;
    std::string input;
  };
  const attempt attempts[] = {
      {{"-p", "openai", "hello"}, ""},
      {{"--raw"}, R"({"provider":"openai","token":"sk-secret","messages":[{"role":"user","content":"hi"}]})"},
      {{"-p", "ollama", "--list-models"}, ""},
  };
  for (const attempt& a : attempts) {
    SCOPED_TRACE(a.args[0] + " " + a.args.back());
    tool_run r = client(a.args, {"OPENAI_API_KEY=sk-secret"}, a.input);
    EXPECT_EQ(r.status, k_not_running) << describe(r);
    EXPECT_EQ(r.err, refusal);
  }

  e2e::LaunchOptions o;
  o.args = {"--debug"};
  o.home = home_.path();
  e2e::ExitResult daemon = e2e::run_to_exit(o);
  EXPECT_EQ(daemon.status, 1) << daemon.stderr_text;
  EXPECT_NE(daemon.stderr_text.find("Warning: " + home_.path() + " is writable by other users (mode 1777)"),
            std::string::npos)
      << daemon.stderr_text;
  EXPECT_NE(daemon.stderr_text.find("Error: another user (uid 4242) listens on " + home_.socket_path()),
            std::string::npos)
      << daemon.stderr_text;

  tools_test::foreign_listener::tally got = stranger.finish();
  EXPECT_EQ(got.connections, 4) << "each client and the daemon's probe connect";
  EXPECT_EQ(got.bytes, 0) << "the listener received part of a request";
}

class ToolsWithProvidersTest : public ToolsWithDaemonTest {
 protected:
  void SetUp() override {
    ToolsWithDaemonTest::SetUp();
    if (IsSkipped()) return;
    ca_ = std::make_unique<e2e::TestCa>();
    ASSERT_TRUE(ca_->ok()) << "make_test_ca.sh failed";
    fakes_ = std::make_unique<e2e::FakeProviders>(*ca_);
    ASSERT_TRUE(fakes_->start()) << "fake providers did not start";
    ASSERT_NO_FATAL_FAILURE(start_daemon({"SSL_CERT_FILE=" + ca_->ca_pem()}));
  }

  std::vector<e2e::RecordedRequest> requests_to(const std::string& host, const std::string& path) {
    std::vector<e2e::RecordedRequest> matching;
    for (auto& req : fakes_->requests()) {
      if (req.host == host && req.path == path) matching.push_back(req);
    }
    return matching;
  }

  std::unique_ptr<e2e::TestCa> ca_;
  std::unique_ptr<e2e::FakeProviders> fakes_;
};

std::string messages_of(const std::string& body) {
  json_object* doc = json_tokener_parse(body.c_str());
  json_object* messages = nullptr;
  std::string text = doc != nullptr && json_object_object_get_ex(doc, "messages", &messages)
                         ? json_object_to_json_string_ext(messages, JSON_C_TO_STRING_PLAIN)
                         : "(no messages in " + body + ")";
  json_object_put(doc);
  return text;
}

TEST_F(ToolsWithProvidersTest, CloudAndLocalProvidersWithKeysFromTheEnvironment) {
  ASSERT_TRUE(fakes_->script({"api.openai.com", 443, "/v1/chat/completions", "POST"},
                             provider_reply(200, R"({"choices":[{"message":{"content":"hi there"}}],)"
                                   R"("usage":{"prompt_tokens":7,"completion_tokens":3}})")));
  ASSERT_TRUE(fakes_->script({"127.0.0.1", 11434, "/api/tags", "GET"},
                             provider_reply(200, R"({"models":[{"name":"llama3:8b"},{"name":"qwen3"}]})")));
  const std::vector<std::string> keys{"OPENAI_API_KEY=sk-from-env", "ANTHROPIC_API_KEY=sk-ant"};

  // A local server: no key goes out, whatever the environment holds.
  tool_run r = client({"-p", "ollama", "hello", "local"}, keys);
  EXPECT_EQ(r.status, k_ok) << describe(r);
  EXPECT_EQ(r.out, "echo hello local\n");
  auto local = requests_to("127.0.0.1", "/v1/chat/completions");
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0].port, 11434);
  EXPECT_FALSE(local[0].header("authorization").has_value());
  EXPECT_EQ(messages_of(local[0].body), R"([{"role":"user","content":"hello local"}])");

  // A cloud provider: its customary variable, or the one --token-env names.
  r = client({"-p", "openai", "-m", "gpt-5.2", "--system", "terse", "what is 2+2?"}, keys);
  EXPECT_EQ(r.status, k_ok) << describe(r);
  EXPECT_EQ(r.out, "hi there\n");
  r = client({"-p", "openai", "--token-env", "WORK_KEY", "again"}, {"OPENAI_API_KEY=sk-from-env", "WORK_KEY=sk-work"});
  EXPECT_EQ(r.status, k_ok) << describe(r);
  auto cloud = requests_to("api.openai.com", "/v1/chat/completions");
  ASSERT_EQ(cloud.size(), 2u);
  EXPECT_EQ(cloud[0].header("authorization").value_or(""), "Bearer sk-from-env");
  EXPECT_EQ(messages_of(cloud[0].body),
            R"([{"role":"system","content":"terse"},{"role":"user","content":"what is 2+2?"}])");
  EXPECT_EQ(cloud[1].header("authorization").value_or(""), "Bearer sk-work");

  // Anthropic's key travels in its own header.
  r = client({"-p", "anthropic", "hello"}, keys);
  EXPECT_EQ(r.status, k_ok) << describe(r);
  auto anthropic = requests_to("api.anthropic.com", "/v1/messages");
  ASSERT_EQ(anthropic.size(), 1u);
  EXPECT_EQ(anthropic[0].header("x-api-key").value_or(""), "sk-ant");

  r = client({"-p", "ollama", "--list-models"});
  EXPECT_EQ(r.status, k_ok) << describe(r);
  EXPECT_EQ(r.out, "llama3:8b\nqwen3\n");

  // Model lists are not usage; every answered chat is.
  auto totals = usage_totals();
  EXPECT_EQ(totals["ollama"].requests, 1u);
  EXPECT_EQ(totals["openai"].requests, 2u);
  EXPECT_EQ(totals["openai"].tokens_in, 14u);
  EXPECT_EQ(totals["openai"].tokens_out, 6u);
  EXPECT_EQ(totals["anthropic"].requests, 1u);
}

// A local server needs no key, but one stored for it, or named with
// --token-env, goes out as a bearer token (the README and divavo-client(1)
// say so).
TEST_F(ToolsWithProvidersTest, AKeyGivenForALocalServerIsSentToIt) {
  ASSERT_EQ(client({"--set-key", "ollama"}, {}, "stored-local-key").status, 0);
  const struct {
    std::vector<std::string> args, env;
    std::string authorization;
  } cases[] = {
      {{"-p", "ollama", "hello"}, {}, "Bearer stored-local-key"},
      {{"-p", "ollama", "--token-env", "LOCAL_KEY", "hello"}, {"LOCAL_KEY=named-local-key"}, "Bearer named-local-key"},
  };
  for (const auto& c : cases) {
    tool_run r = client(c.args, c.env);
    EXPECT_EQ(r.status, k_ok) << describe(r);
    auto local = requests_to("127.0.0.1", "/v1/chat/completions");
    ASSERT_FALSE(local.empty());
    EXPECT_EQ(local.back().header("authorization").value_or(""), c.authorization);
  }
}

TEST_F(ToolsWithProvidersTest, ProviderRefusalsExitNonZero) {
  const std::string refusal = R"({"error":{"message":"Incorrect API key provided","code":"invalid_api_key"}})";
  ASSERT_TRUE(fakes_->script({"api.openai.com", 443, "/v1/chat/completions", "POST"}, provider_reply(401, refusal)));
  ASSERT_TRUE(fakes_->script({"api.openai.com", 443, "/v1/models", "GET"}, provider_reply(401, refusal)));
  const std::string expected_error =
      R"(divavo-client: Provider Error: { "message": "Incorrect API key provided", "code": "invalid_api_key" })"
      "\n";

  // A chat asks for the full reply, whose error carries the provider's own message.
  tool_run r = client({"-p", "openai", "hello"}, {"OPENAI_API_KEY=sk-expired"});
  EXPECT_EQ(r.status, k_error_reply) << describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "divavo-client: Provider error: Incorrect API key provided\n");

  r = client({"-p", "openai", "--list-models"}, {"OPENAI_API_KEY=sk-expired"});
  EXPECT_EQ(r.status, k_error_reply) << describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, expected_error);
}

// --embed prints a vector a line, for the arguments or the lines of standard
// input, in the inputs' order; a row without embeddings is an error reply.
TEST_F(ToolsWithProvidersTest, EmbedPrintsAVectorALine) {
  const struct {
    std::vector<std::string> args;
    std::string stdin_text;
    std::string input;  // what the provider received
    std::string out;
  } cases[] = {
      {{"-p", "llamacpp", "--embed", "one", "two words"}, "", R"(["one","two words"])",
       "[0.25,0.375,0.5]\n[0.5,0.625,0.75]\n"},
      {{"-p", "openai", "-m", "text-embedding-3-small", "--dimensions", "2", "--embed"}, "first\n\nsecond\r\n",
       R"(["first","second"])", "[0.25,0.375]\n[0.5,0.625]\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fakes_->reset());
    tool_run r = client(c.args, {"OPENAI_API_KEY=sk-e"}, c.stdin_text);
    EXPECT_EQ(r.status, k_ok) << describe(r);
    EXPECT_EQ(r.out, c.out);
    std::vector<e2e::RecordedRequest> sent = fakes_->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].body.find("\"input\":" + c.input), std::string::npos) << sent[0].body;
  }
  tool_run refused = client({"-p", "anthropic", "--embed", "x"}, {"ANTHROPIC_API_KEY=sk-a"});
  EXPECT_EQ(refused.status, k_error_reply) << describe(refused);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("anthropic has no embeddings endpoint"), std::string::npos) << refused.err;
}

// HTTP providers answer in full: text on standard output, each tool call and
// a cut answer on standard error, the whole reply with --json.
TEST_F(ToolsWithProvidersTest, FullRepliesPrintTextToolCallsAndCutAnswers) {
  const ProviderMatch openai{"api.openai.com", 443, "/v1/chat/completions", "POST"};
  const ProviderMatch anthropic{"api.anthropic.com", 443, "/v1/messages", "POST"};
  const std::vector<std::string> keys{"OPENAI_API_KEY=sk-o", "ANTHROPIC_API_KEY=sk-a"};
  const struct {
    const char* label;
    ProviderMatch match;
    std::string answer;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"text and a tool call", openai,
       R"({"model":"gpt-fake","choices":[{"index":0,"message":{"role":"assistant","content":"Let me look.",)"
       R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}}]},)"
       R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":9,"completion_tokens":4}})",
       {"-p", "openai", "--no-stream", "weather in Oslo?"}, k_ok, "Let me look.\n",
       "divavo-client: tool call: get_weather {\"city\":\"Oslo\"}\n"},
      {"only tool calls", openai,
       R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[)"
       R"({"id":"c1","type":"function","function":{"name":"now","arguments":"{}"}},)"
       R"({"id":"c2","type":"function","function":{"name":"add","arguments":"{\"a\":1,\n\"b\":2}"}}]},)"
       R"("finish_reason":"tool_calls"}]})",
       {"-p", "openai", "what time?"}, k_ok, "",
       "divavo-client: tool call: now {}\ndivavo-client: tool call: add {\"a\":1, \"b\":2}\n"},
      {"anthropic, cut at the token limit", anthropic,
       R"({"id":"m","type":"message","role":"assistant","model":"claude-fake","content":[{"type":"text","text":"Once upon"}],)"
       R"("stop_reason":"max_tokens","usage":{"input_tokens":5,"output_tokens":2}})",
       {"-p", "anthropic", "--system", "Tell tales.", "a story"}, k_ok, "Once upon\n",
       "divavo-client: answer cut at the token limit\n"},
      {"--json prints the whole reply", openai,
       R"({"model":"gpt-fake","choices":[{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"length"}],)"
       R"("usage":{"prompt_tokens":7,"completion_tokens":3}})",
       {"-p", "openai", "--json", "hello"}, k_ok,
       R"({"content":"hi","finish_reason":"length","usage":{"token_in":7,"token_out":3},"model":"gpt-fake"})" "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(fakes_->reset());
    ASSERT_TRUE(fakes_->script(c.match, provider_reply(200, c.answer)));
    tool_run r = client(c.args, keys);
    EXPECT_EQ(r.status, c.status) << describe(r);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    auto received = requests_to(c.match.host, c.match.path);
    ASSERT_EQ(received.size(), 1u);
    // Not on a terminal: the answer is asked for whole.
    EXPECT_EQ(received[0].body.find("\"stream\""), std::string::npos) << received[0].body;
    if (c.match.host == anthropic.host) {
      // The system text reaches Anthropic, in its own member.
      json_object* body = json_tokener_parse(received[0].body.c_str());
      json_object* system = nullptr;
      ASSERT_TRUE(json_object_object_get_ex(body, "system", &system)) << received[0].body;
      EXPECT_STREQ(json_object_get_string(system), "Tell tales.");
      json_object_put(body);
    }
  }
}

// --raw with a streamed full request prints every frame, one a line, up to
// the last, whose kind gives the exit status.
TEST_F(ToolsWithProvidersTest, RawStreamsPrintEveryFrame) {
  const ProviderMatch openai{"api.openai.com", 443, "/v1/chat/completions", "POST"};
  auto chunk = [](const std::string& content) {
    return R"(data: {"id":"c","choices":[{"index":0,"delta":{"content":")" + content + "\"}}]}\n\n";
  };
  const std::string ending = R"(data: {"id":"c","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})" "\n\n"
                             R"(data: {"id":"c","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2}})"
                             "\n\ndata: [DONE]\n\n";
  const std::string request =
      R"({"provider":"openai","token":"sk-o","reply":"full","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  const struct {
    const char* label;
    bool broken;  // the provider resets the stream after the text
    int status;
    std::string last_line;
  } cases[] = {
      {"a whole stream", false, k_ok, R"({"content":"One two","finish_reason":"stop")"},
      {"a stream cut by the provider", true, k_error_reply, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(fakes_->reset());
    e2e::ProviderReply reply;
    reply.stream = e2e::ProviderReply::Stream{{chunk("One"), chunk(" two")}};
    reply.stream->gap_ms = 100;  // each piece its own frame, and the reset after the last
    if (c.broken) {
      reply.stream->reset_at_end = true;
    } else {
      reply.stream->events.push_back(ending);
    }
    ASSERT_TRUE(fakes_->script(openai, reply));
    tool_run r = client({"--raw"}, {}, request);
    EXPECT_EQ(r.status, c.status) << describe(r);
    EXPECT_EQ(r.out.rfind("{\"delta\":\"One\"}\n{\"delta\":\" two\"}\n", 0), 0u) << describe(r);
    if (c.broken) {
      EXPECT_EQ(r.out, "{\"delta\":\"One\"}\n{\"delta\":\" two\"}\n") << describe(r);
      EXPECT_EQ(r.err.rfind("divavo-client: Provider error: ", 0), 0u) << describe(r);
    } else {
      EXPECT_NE(r.out.find("\n" + c.last_line), std::string::npos) << describe(r);
      EXPECT_EQ(r.out.back(), '\n');
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << describe(r);
    }
  }
}

// On a terminal the answer is printed as it is written: the first piece
// shows long before the last one arrives.
TEST_F(ToolsWithProvidersTest, OnATerminalTheAnswerStreams) {
  const ProviderMatch openai{"api.openai.com", 443, "/v1/chat/completions", "POST"};
  auto chunk = [](const std::string& delta) {
    return R"(data: {"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":)" + delta + "}]}\n\n";
  };
  e2e::ProviderReply reply;
  reply.stream = e2e::ProviderReply::Stream{
      {chunk(R"({"role":"assistant","content":"First"})"), chunk(R"({"content":" piece,"})"),
       chunk(R"({"content":" last piece"})"),
       R"(data: {"id":"c","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})" "\n\n",
       R"(data: {"id":"c","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":3}})" "\n\n", "data: [DONE]\n\n"}};
  reply.stream->gap_ms = 400;
  ASSERT_TRUE(fakes_->script(openai, reply));

  // script(1) gives the client a pseudo-terminal as its standard output.
  const std::string command = e2e::reachable_copy(DIVAVO_CLIENT_BINARY) + " -p openai 'say it in pieces'";
  tool_run r = run_tool({"/usr/bin/script", {"-qfec", command, "/dev/null"},
                         env({"OPENAI_API_KEY=sk-o", "SHELL=/bin/sh"}), {}});
  EXPECT_EQ(r.status, k_ok) << describe(r);
  EXPECT_EQ(r.out, "First piece, last piece\r\n");
  auto arrived_at = [&r](const std::string& text) {
    const size_t end = r.out.find(text) + text.size();
    for (auto& [at, length] : r.out_arrivals) {
      if (length >= end) return at;
    }
    return e2e::ms(-1);
  };
  const e2e::ms first = arrived_at("First"), last = arrived_at("last piece");
  ASSERT_GE(first.count(), 0) << describe(r);
  EXPECT_GE((last - first).count(), 500) << "first at " << first.count() << " ms, last at " << last.count() << " ms";

  auto received = requests_to(openai.host, openai.path);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_NE(received[0].body.find("\"stream\":true"), std::string::npos) << received[0].body;
}

// A chat that waits for one of its server's connections: on a terminal the
// client says so once the wait has lasted a second, before the answer; with
// its output in a file or a pipe it says nothing.
TEST_F(ToolsWithProvidersTest, OnATerminalTheClientSaysItsChatWaitsForAConnection) {
  e2e::ProviderReply slow;
  slow.default_answer = true;
  slow.delay_ms = 2500;
  ASSERT_TRUE(fakes_->script({"127.0.0.1", 11434, "", ""}, slow));
  const std::string said = "divavo-client: waiting for a free connection to ollama";
  const std::string client_binary = e2e::reachable_copy(DIVAVO_CLIENT_BINARY);
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "on a terminal" : "in pipes");
    ASSERT_TRUE(fakes_->reset());
    ASSERT_TRUE(fakes_->script({"127.0.0.1", 11434, "", ""}, slow));
    std::vector<e2e::Client> holders;
    for (int i = 0; i < 5; ++i) {
      holders.emplace_back(home_);
      ASSERT_TRUE(holders.back().send_frame(
          R"({"provider":"ollama","messages":[{"role":"user","content":"holder"}]})"));
    }
    ASSERT_EQ(fakes_->wait_for_requests(5, e2e::ms(5000)).size(), 5u);
    tool_run r = terminal ? run_tool({"/usr/bin/script", {"-qfec", client_binary + " -p ollama behind", "/dev/null"},
                                      env({"SHELL=/bin/sh"}), {}})
                          : client({"-p", "ollama", "behind"});
    EXPECT_EQ(r.status, k_ok) << describe(r);
    const size_t notice = (r.out + r.err).find(said);
    if (terminal) {
      ASSERT_NE(notice, std::string::npos) << describe(r);
      EXPECT_LT(notice, r.out.find("echo behind")) << describe(r);
    } else {
      EXPECT_EQ(notice, std::string::npos) << describe(r);
      EXPECT_EQ(r.out, "echo behind\n");
    }
    for (e2e::Client& holder : holders) EXPECT_TRUE(holder.read_reply(e2e::ms(10000)).ok());
  }
}

// A week of usage by model, written by hand: grouped by model, provider and
// day with costs from the user's price file, "no price" for an unpriced
// model, nothing for a local server whatever its price says, JSON for
// scripts, the budget and what is left, and the chart.
TEST_F(ToolsTest, UsageByModelReportsAFilledFile) {
  ASSERT_EQ(mkdir(home_.vaska_dir().c_str(), 0755), 0);
  const std::string path = home_.vaska_dir() + "/usage-by-model.dat";
  const uint32_t today = local_day(0), yesterday = local_day(1), earlier = local_day(3);
  // Written with the ring starting near its end, so that it wraps.
  ASSERT_TRUE(ledger_test::write_file(
      path, ledger_test::by_model_bytes(
                {{earlier, "groq", "kimi", 3, 0, 3000, 4000, 0, 0, 0, 900, 400},
                 {earlier, "ollama", "llama3", 1, 0, 10, 20, 0, 0, 0, 100, 100},
                 {yesterday, "openai", "gpt-x", 1, 0, 500000, 0, 0, 0, 0, 700, 700},
                 {today, "anthropic", "claude-opus-4-5-20251101", 4, 0, 100000, 20000, 1000000, 200000, 5000, 8000, 3000},
                 {today, "openai", "gpt-x", 2, 1, 1000000, 100000, 0, 0, 0, 1000, 600}},
                65534)));
  const std::string config = home_.path() + "/config/divavo";
  std::filesystem::create_directories(config);
  ASSERT_TRUE(ledger_test::write_file(config + "/prices.json", R"({
    "anthropic": {"claude-opus-4-5": {"input": 5, "output": 25, "cache_read": 0.5, "cache_write": 6.25}},
    "openai": {"gpt-x": {"input": 1, "output": 10}},
    "ollama": {"llama3": {"input": 1000, "output": 1000}}})"));
  const std::vector<std::string> env_with_prices =
      env({"XDG_CONFIG_HOME=" + home_.path() + "/config", "DIVAVO_PRICES=" + home_.path() + "/none.json",
           "DIVAVO_BUDGET=5/day"});

  tool_run r = usage({"--by", "model"}, env_with_prices);
  EXPECT_EQ(r.status, k_ok) << describe(r);
  EXPECT_EQ(r.out,
            "PROVIDER   MODEL                     REQUESTS  ERRORS    INPUT  OUTPUT  CACHE_READ  CACHE_WRITE  REASONING  AVG_MS      COST\n"
            "anthropic  claude-opus-4-5-20251101         4       0   100000   20000     1000000       200000       5000    2000   $2.7500\n"
            "groq       kimi                             3       0     3000    4000           0            0          0     300  no price\n"
            "ollama     llama3                           1       0       10      20           0            0          0     100   $0.0000\n"
            "openai     gpt-x                            3       1  1500000  100000           0            0          0     566   $2.5000\n"
            "TOTAL                                      11       1  1603010  124020     1000000       200000       5000     972  $5.2500*\n"
            "* some models have no price: their tokens are not in the cost\n"
            "Budget: $5.0000 a day, $4.7500 spent, $0.2500 left\n")
      << describe(r);

  r = usage({"--by", "provider", "--days", "2"}, env_with_prices);
  EXPECT_EQ(r.status, k_ok) << describe(r);
  EXPECT_EQ(r.out.find("groq"), std::string::npos) << "three days ago is not in the last two: " << r.out;
  EXPECT_NE(r.out.find("TOTAL             7       1  1600000  120000     1000000       200000       5000    1385  $5.2500\n"),
            std::string::npos) << r.out;

  r = usage({"--by", "day", "--since", day_text(yesterday), "--json"}, env_with_prices);
  EXPECT_EQ(r.status, k_ok) << describe(r);
  JsonPtr doc(json_tokener_parse(r.out.c_str()));
  ASSERT_NE(doc, nullptr) << r.out;
  json_object *rows = nullptr, *total = nullptr, *budget = nullptr, *value = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(doc.get(), "rows", &rows));
  ASSERT_EQ(json_object_array_length(rows), 2u);
  json_object* first = json_object_array_get_idx(rows, 0);
  ASSERT_TRUE(json_object_object_get_ex(first, "day", &value));
  EXPECT_EQ(json_object_get_string(value), day_text(yesterday));
  ASSERT_TRUE(json_object_object_get_ex(first, "cost_usd", &value));
  EXPECT_DOUBLE_EQ(json_object_get_double(value), 0.5);
  ASSERT_TRUE(json_object_object_get_ex(doc.get(), "total", &total));
  ASSERT_TRUE(json_object_object_get_ex(total, "cache_write_tokens", &value));
  EXPECT_EQ(json_object_get_int64(value), 200000);
  ASSERT_TRUE(json_object_object_get_ex(doc.get(), "budget", &budget));
  ASSERT_TRUE(json_object_object_get_ex(budget, "left_usd", &value));
  EXPECT_DOUBLE_EQ(json_object_get_double(value), 0.25);
  r = usage({"--by", "model", "--json"}, env_with_prices);
  JsonPtr by_model(json_tokener_parse(r.out.c_str()));
  ASSERT_NE(by_model, nullptr) << r.out;
  ASSERT_TRUE(json_object_object_get_ex(by_model.get(), "rows", &rows));
  ASSERT_TRUE(json_object_object_get_ex(json_object_array_get_idx(rows, 1), "cost_usd", &value));
  EXPECT_EQ(value, nullptr) << "an unpriced model has no cost, not a made-up one";

  // Not a terminal: plain text, 80 columns, '#' bars scaled to the largest day.
  r = usage({"--chart", "--days", "4"}, env_with_prices);
  EXPECT_EQ(r.status, k_ok) << describe(r);
  const std::string want_head = "Daily cost per provider, " + day_text(earlier) + " to " + day_text(today) + "\n";
  EXPECT_EQ(r.out.substr(0, want_head.size()), want_head) << r.out;
  // The largest day fills the 58 columns its figure leaves; the others are
  // in proportion; an unpriced model's day says so rather than $0.
  EXPECT_NE(r.out.find("anthropic\n  " + day_text(earlier) + " " + std::string(58, ' ') + " $0.0000\n"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  " + day_text(today) + " " + std::string(58, '#') + " $2.7500\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n  " + day_text(today) + " " + std::string(42, '#') + std::string(16, ' ') + " $2.0000\n"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("groq\n  " + day_text(earlier) + " " + std::string(58, ' ') + " no price\n"),
            std::string::npos) << r.out;
  for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
    EXPECT_LE(end - at, 80u) << r.out.substr(at, end - at);
  r = usage({"--chart=tokens", "--days", "4"}, env_with_prices);
  EXPECT_EQ(r.out.rfind("Daily tokens per provider", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("groq\n"), std::string::npos) << r.out;

  // Bad requests and a missing file.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--by", "week"}, {"--since", "2027-02-30"}, {"--days", "0"}, {"--chart=pie"}}) {
    r = usage(bad, env_with_prices);
    EXPECT_EQ(r.status, k_bad_usage) << bad[0] << ": " << describe(r);
  }
  unlink(path.c_str());
  r = usage({"--by", "model"}, env_with_prices);
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_EQ(r.err.rfind("divavo-usage: no usage by model at " + path + "\n", 0), 0u) << r.err;
  // By provider over the whole time, the ledger of a daemon that keeps no
  // usage by model stands in for it.
  ASSERT_TRUE(ledger_test::write_file(home_.usage_file(),
                                      ledger_test::ledger_bytes({{"openai", 700, 300, 4, 4000, 500, 2000, 900}})));
  r = usage({"--by", "provider"}, env_with_prices);
  EXPECT_EQ(r.status, k_ok) << describe(r);
  EXPECT_EQ(r.out, usage({}, env_with_prices).out);
  EXPECT_EQ(r.err, "divavo-usage: no usage by model at " + path + "; the ledger's totals per provider follow\n");
}

}  // namespace
