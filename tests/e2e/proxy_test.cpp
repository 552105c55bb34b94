// End-to-end tests of the proxy variables: a server on this machine is always
// reached directly (a proxy would see its chats and keys in clear), a cloud
// row goes through the proxy the environment names unless no_proxy covers it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_providers.h"
#include "harness.h"
#include "provider_fixture.h"

namespace {

using namespace std::chrono_literals;

// Both arguments are pasted in unescaped, so they must hold no quote or backslash.
std::string chat(const std::string& provider, const std::string& text) {
  return R"({"provider":")" + provider + R"(","token":"sk-secret","messages":[{"role":"user","content":")" +
         text + "\"}]}";
}

std::string echo_reply(const std::string& text) { return R"({"content":"echo )" + text + "\"}"; }

const std::string k_proxy = "http://127.0.0.1:" + std::to_string(e2e::FakeProviders::k_proxy_port);

class ProxyTest : public e2e::ProviderFixture {
 protected:
  void SetUp() override {
    ProviderFixture::SetUp();
    // A skip or failed assertion returns only from the base SetUp; going on could dereference a
    // null fakes_.
    if (IsSkipped() || HasFatalFailure()) return;
    start_fakes();
  }
};

TEST_F(ProxyTest, LocalServersGoDirectCloudRowsFollowTheVariables) {
  struct Case {
    std::vector<std::string> proxy_env;
    const char* provider;
    bool through_proxy;
  };
  // Three local rows that must ignore the proxy, three cloud rows that must use it, then two where
  // no_proxy names the exact host or its parent domain.
  const Case cases[] = {
      {{"http_proxy=" + k_proxy}, "ollama", false},
      {{"HTTP_PROXY=" + k_proxy}, "llamacpp", false},
      {{"all_proxy=" + k_proxy, "ALL_PROXY=" + k_proxy}, "mlx", false},
      {{"https_proxy=" + k_proxy}, "openai", true},
      {{"HTTPS_PROXY=" + k_proxy}, "anthropic", true},
      {{"all_proxy=" + k_proxy}, "groq", true},
      {{"https_proxy=" + k_proxy, "no_proxy=api.openai.com"}, "openai", false},
      {{"https_proxy=" + k_proxy, "NO_PROXY=.openai.com"}, "openai", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " with " + c.proxy_env.front());
    // The counts below are per case, so requests from the previous round must not remain.
    ASSERT_TRUE(fakes_->reset());
    std::vector<std::string> env = c.proxy_env;
    env.push_back(trusted_ca_env());
    start_daemon_with({"--debug"}, env);
    auto reply = ask(chat(c.provider, "proxied?"));
    EXPECT_EQ(reply.value_or("(no reply)"), echo_reply("proxied?"));
    // One request is expected on either route; only proxied() tells them apart.
    EXPECT_EQ(fakes_->requests().size(), 1u) << "the provider did not get the chat";
    const auto proxied = fakes_->proxied();
    if (c.through_proxy) {
      ASSERT_EQ(proxied.size(), 1u);
      // rfind with position 0 is a prefix test: the proxy must be asked for a tunnel, not handed
      // the chat.
      EXPECT_EQ(proxied[0].rfind("CONNECT ", 0), 0u) << proxied[0];
    } else {
      // The message is evaluated only on failure, when proxied has a first element.
      EXPECT_TRUE(proxied.empty()) << "the proxy saw: " << proxied[0];
    }
    // The environment is fixed at launch, so each case needs its own daemon; if an assertion
    // returns early, TearDown stops it.
    stop_daemon();
  }
}

}  // namespace
