// A test fixture with the fake providers: its own network namespace and
// HOME, a throw-away CA the daemon trusts, the fakes (started on request)
// and at most one daemon, checked for a clean stop when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_providers.h"
#include "harness.h"

namespace e2e {

class ProviderFixture : public ::testing::Test {
 protected:
  // A derived SetUp calls this first and returns when the test was skipped
  // or failed (IsSkipped() || HasFatalFailure()).
  void SetUp() override;
  void TearDown() override { stop_daemon(); }

  // Stops the daemon, if any: exit 0 and no sanitizer report (leaks are
  // reported only at exit).
  void stop_daemon();
  void start_fakes();
  // "SSL_CERT_FILE=<the test CA>", the daemon's environment by default.
  std::string trusted_ca_env() const;
  // Starts the daemon with `args`; it must become ready.
  void start_daemon_with(std::vector<std::string> args, std::optional<std::vector<std::string>> env = std::nullopt);
  std::optional<std::string> ask(const std::string& json, ms timeout = std::chrono::seconds(20));
  // A client connected to the daemon that has sent `json` as its request frame.
  std::unique_ptr<Client> send(const std::string& json);

  TempHome home_;
  std::unique_ptr<TestCa> ca_;
  std::unique_ptr<FakeProviders> fakes_;
  std::unique_ptr<Daemon> daemon_;
};

}  // namespace e2e
