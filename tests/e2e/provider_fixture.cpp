#include "provider_fixture.h"

namespace e2e {

void ProviderFixture::SetUp() {
  if (!enter_test_network()) GTEST_SKIP() << "needs root for a private network namespace";
  ASSERT_TRUE(home_.ok());
  ca_ = std::make_unique<TestCa>();
  ASSERT_TRUE(ca_->ok()) << "make_test_ca.sh failed";
  fakes_ = std::make_unique<FakeProviders>(*ca_);
}

void ProviderFixture::stop_daemon() {
  if (!daemon_) return;
  if (!daemon_->exited()) {
    EXPECT_EQ(daemon_->stop(), 0);
  }
  EXPECT_FALSE(daemon_->has_sanitizer_report()) << daemon_->stderr_text();
  daemon_.reset();
}

void ProviderFixture::start_fakes() { ASSERT_TRUE(fakes_->start()) << "fake providers did not start"; }

std::string ProviderFixture::trusted_ca_env() const { return "SSL_CERT_FILE=" + ca_->ca_pem(); }

void ProviderFixture::start_daemon_with(std::vector<std::string> args, std::optional<std::vector<std::string>> env) {
  daemon_ = std::make_unique<Daemon>(home_, std::move(args), env.value_or(std::vector<std::string>{trusted_ca_env()}));
  ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
}

std::optional<std::string> ProviderFixture::ask(const std::string& json, ms timeout) {
  return request(home_, json, timeout);
}

std::unique_ptr<Client> ProviderFixture::send(const std::string& json) {
  auto client = std::make_unique<Client>(home_);
  EXPECT_TRUE(client->connected());
  EXPECT_TRUE(client->send_frame(json));
  return client;
}

}  // namespace e2e
