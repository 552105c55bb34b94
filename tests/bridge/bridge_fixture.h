// The bridge as a user runs it, for the end-to-end tests: as the daemon's
// user, in front of the real daemon, with fake providers inside the test's
// own network namespace; plus a libcurl request helper.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fake_providers.h"
#include "harness.h"
#include "tool_runner.h"

namespace bridge_test {

using namespace std::chrono_literals;
using tools_test::run_tool;
using tools_test::tool_run;

inline constexpr int k_bridge_port = 8377;
inline const std::string k_base_url = "http://127.0.0.1:8377/v1";

inline std::string describe(const tool_run& r) {
  return "status " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

struct http_reply {
  long status = 0;
  std::string body;
  std::string content_type;
};

inline size_t append_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request to the bridge with libcurl; status 0 when it failed.
inline http_reply http(const std::string& method, const std::string& path, const std::string& body,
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

inline e2e::ProviderReply reply_with(int status, std::string body) {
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
    return node_case("openai_client.js", name, std::move(extra_env));
  }

  // A case of one of the client scripts beside this file.
  tool_run node_case(const std::string& script, const std::string& name, std::vector<std::string> extra_env = {}) const {
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=/tmp", "BRIDGE_URL=" + k_base_url,
                                 "BRIDGE_TOKEN=" + token_};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    tools_test::tool_launch launch{DIVAVO_NODE, {DIVAVO_BRIDGE_TESTS_DIR "/" + script, name}, env, {}};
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

}  // namespace bridge_test
