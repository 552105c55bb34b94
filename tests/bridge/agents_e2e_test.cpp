// Coding agents as their users run them, pointed at the bridge: Codex CLI
// (over the Responses API) and opencode (through the AI SDK's OpenAI
// provider). Each asks the model, runs the shell command the model calls
// for, and sends its output back. They run inside the test's own network
// namespace, where only loopback exists, with their update checks and
// telemetry turned off as well.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "bridge_fixture.h"

namespace {

using namespace bridge_test;
using namespace std::chrono_literals;
using tools_test::tool_run;

const std::string k_node_modules = DIVAVO_BRIDGE_TESTS_DIR "/node_modules";
// What the fake model's shell command prints (fake_provider.js).
const std::string k_tool_output = "divavo-tool-ran";

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

class AgentsTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    e2e::ProviderReply as_itself;
    as_itself.speaks_dialect = true;
    ASSERT_TRUE(fakes_->script({}, as_itself));
    char pattern[] = "/tmp/divavo-agent-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_EQ(mkdir((dir_ + "/work").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir_ + "/home").c_str(), 0700), 0);
  }

  void TearDown() override {
    BridgeTest::TearDown();
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // The requests that reached `path` at any provider, oldest first.
  std::vector<e2e::RecordedRequest> posts_to(const std::string& path) {
    std::vector<e2e::RecordedRequest> found;
    for (const e2e::RecordedRequest& r : fakes_->requests()) {
      if (r.method == "POST" && r.path == path) found.push_back(r);
    }
    return found;
  }

  tool_run agent(const std::string& binary, std::vector<std::string> args, std::vector<std::string> env) const {
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("HOME=" + dir_ + "/home");
    env.push_back("DIVAVO_BRIDGE_TOKEN=" + token_);
    tools_test::tool_launch launch{binary, std::move(args), std::move(env), {}};
    launch.keep_credentials = true;
    return run_tool(launch, 120s);
  }

  std::string dir_;
};

bool installed(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

TEST_F(AgentsTest, CodexRunsItsShellToolThroughResponses) {
  if (!installed(k_node_modules + "/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex"))
    GTEST_SKIP() << "Codex CLI ships no binary for this machine in tests/bridge/node_modules";
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  const std::string codex_home = dir_ + "/codex";
  ASSERT_EQ(mkdir(codex_home.c_str(), 0700), 0);
  ASSERT_TRUE(write_file(codex_home + "/config.toml", R"(model = "openai/gpt-4o"
model_provider = "divavo"
approval_policy = "never"
sandbox_mode = "danger-full-access"
check_for_update_on_startup = false

[model_providers.divavo]
name = "divavo"
base_url = "http://127.0.0.1:8377/v1"
env_key = "DIVAVO_BRIDGE_TOKEN"
wire_api = "responses"
request_max_retries = 0
stream_max_retries = 0

[analytics]
enabled = false

[feedback]
enabled = false

[otel]
exporter = "none"
)"));
  tool_run r = agent(DIVAVO_NODE,
                     {k_node_modules + "/@openai/codex/bin/codex.js", "exec", "--skip-git-repo-check", "-C",
                      dir_ + "/work", "Run the shell tool and tell me what it printed."},
                     {"CODEX_HOME=" + codex_home});
  EXPECT_EQ(r.status, 0) << describe(r);
  std::vector<e2e::RecordedRequest> turns = posts_to("/v1/responses");
  ASSERT_GE(turns.size(), 2u) << describe(r);
  // The first turn offered the shell tool; the next one carries its output.
  EXPECT_EQ(turns.front().body.find("function_call_output"), std::string::npos);
  EXPECT_NE(turns.back().body.find("function_call_output"), std::string::npos) << turns.back().body;
  EXPECT_NE(turns.back().body.find(k_tool_output), std::string::npos) << turns.back().body;
  EXPECT_NE(r.out.find("tool said: "), std::string::npos) << describe(r);
  for (const e2e::RecordedRequest& q : turns) EXPECT_EQ(q.host, "api.openai.com");
}

// opencode with the AI SDK's OpenAI provider (its Responses road), its
// config in the working directory and every download it would make at start
// turned off.
TEST_F(AgentsTest, OpencodeRunsItsShellToolThroughTheAiSdksOpenAIProvider) {
  if (!installed(k_node_modules + "/opencode-linux-x64/bin/opencode"))
    GTEST_SKIP() << "opencode ships no binary for this machine in tests/bridge/node_modules";
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  const std::string config = dir_ + "/opencode.json";
  ASSERT_TRUE(write_file(config, R"({
  "$schema": "https://opencode.ai/config.json",
  "autoupdate": false,
  "share": "disabled",
  "permission": {"bash": "allow", "edit": "allow"},
  "provider": {
    "divavo": {
      "npm": "@ai-sdk/openai",
      "name": "divavo",
      "options": {"baseURL": "http://127.0.0.1:8377/v1", "apiKey": "{env:DIVAVO_BRIDGE_TOKEN}"},
      "models": {"openai/gpt-4o": {"name": "gpt-4o through divavo", "tool_call": true}}
    }
  }
})"));
  tool_run r = agent(k_node_modules + "/opencode-linux-x64/bin/opencode",
                     {"run", "--model", "divavo/openai/gpt-4o", "Run the shell tool and tell me what it printed."},
                     {"OPENCODE_CONFIG=" + config, "OPENCODE_DISABLE_AUTOUPDATE=1", "OPENCODE_DISABLE_MODELS_FETCH=1",
                      "OPENCODE_DISABLE_LSP_DOWNLOAD=1", "OPENCODE_DISABLE_DEFAULT_PLUGINS=1",
                      "OPENCODE_DISABLE_SHARE=1", "XDG_CONFIG_HOME=" + dir_ + "/home/.config",
                      "XDG_DATA_HOME=" + dir_ + "/home/.local/share", "XDG_CACHE_HOME=" + dir_ + "/home/.cache"});
  EXPECT_EQ(r.status, 0) << describe(r);
  std::vector<e2e::RecordedRequest> turns = posts_to("/v1/responses");
  ASSERT_GE(turns.size(), 2u) << describe(r);
  EXPECT_NE(turns.back().body.find("function_call_output"), std::string::npos) << turns.back().body;
  EXPECT_NE(turns.back().body.find(k_tool_output), std::string::npos) << turns.back().body;
}

}  // namespace
