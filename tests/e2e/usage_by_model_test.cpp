// End-to-end tests of the usage by model ($HOME/.vaska/usage-by-model.dat):
// what real chats over every road leave in it, the budget that refuses chats
// once a day's cost has reached it, and the file's faults (shortened, renamed,
// linked, another user's, a full disk) that never stop the daemon or miscount.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include "fake_providers.h"
#include "harness.h"
#include "ledger_file.h"
#include "usage/by_model_reader.h"

namespace {

using namespace std::chrono_literals;
using e2e::FakeCompanion;
using e2e::ProviderMatch;
using e2e::ProviderReply;
using e2e::replying;
using usage_tool::model_day_row;

constexpr size_t k_file_size = 64 + 160 * 65536;

std::string chat(const std::string& provider, const std::string& model = "", const std::string& extra = "") {
  std::string json = R"({"provider":")" + provider + "\"";
  if (!model.empty()) json += R"(,"model":")" + model + "\"";
  return json + extra + R"(,"messages":[{"role":"user","content":"q"}]})";
}

class UsageByModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.ok());
    apple_ = std::make_unique<FakeCompanion>(home_.apple_socket_path());
    ASSERT_TRUE(apple_->ok());
    apple_->set_reply(replying(R"({"content":"a","tokens_in":2,"tokens_out":3})"));
  }
  void TearDown() override {
    if (daemon_ && !daemon_->exited()) stop_daemon();
  }

  // Prices from a user file alone (the package's table is kept out).
  void write_prices(const std::string& json) {
    const std::string dir = home_.path() + "/config/divavo";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/prices.json") << json;
  }
  void start_daemon(std::vector<std::string> env = {}, std::vector<std::string> args = {"--debug"}) {
    env.push_back("XDG_CONFIG_HOME=" + home_.path() + "/config");
    env.push_back("DIVAVO_PRICES=" + home_.path() + "/no-package-prices.json");
    daemon_ = std::make_unique<e2e::Daemon>(home_, std::move(args), std::move(env));
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
  }
  void stop_daemon() {
    ASSERT_EQ(daemon_->stop(), 0) << daemon_->stderr_text();
    EXPECT_FALSE(daemon_->has_sanitizer_report()) << daemon_->stderr_text();
  }
  std::optional<std::string> ask(const std::string& json) { return e2e::request(home_, json, 20s); }

  std::string file() const { return home_.vaska_dir() + "/usage-by-model.dat"; }
  std::vector<model_day_row> rows() {
    usage_tool::by_model_contents c = usage_tool::by_model_read_file(file());
    EXPECT_EQ(c.status, usage_tool::by_model_status::ok) << c.message;
    return c.rows;
  }
  std::optional<model_day_row> row(const std::string& provider, const std::string& model) {
    for (const model_day_row& r : rows())
      if (r.provider == provider && r.model == model) return r;
    return std::nullopt;
  }
  uint64_t requests_of(const std::string& provider, const std::string& model) {
    auto r = row(provider, model);
    return r ? r->requests : 0;
  }

  e2e::TempHome home_;
  std::unique_ptr<FakeCompanion> apple_;
  std::unique_ptr<e2e::Daemon> daemon_;
};

struct Counts {
  uint64_t requests, errors, input, output, cache_read, cache_write, reasoning;
};

void expect_counts(const std::optional<model_day_row>& r, const Counts& c, const std::string& what) {
  ASSERT_TRUE(r) << what << " has no row";
  EXPECT_EQ(r->requests, c.requests) << what;
  EXPECT_EQ(r->errors, c.errors) << what;
  EXPECT_EQ(r->input, c.input) << what;
  EXPECT_EQ(r->output, c.output) << what;
  EXPECT_EQ(r->cache_read, c.cache_read) << what;
  EXPECT_EQ(r->cache_write, c.cache_write) << what;
  EXPECT_EQ(r->reasoning, c.reasoning) << what;
}

uint32_t today() {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  return static_cast<uint32_t>((local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday);
}

TEST_F(UsageByModelTest, ChatsOnEveryRoadAreCountedByModelWithTheirCacheAndReasoningTokens) {
  if (!e2e::enter_test_network()) GTEST_SKIP() << "needs root for a private network namespace";
  e2e::TestCa ca;
  ASSERT_TRUE(ca.ok());
  e2e::FakeProviders fakes(ca);
  ASSERT_TRUE(fakes.start());
  start_daemon({"SSL_CERT_FILE=" + ca.ca_pem()});
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(static_cast<size_t>(st.st_size), k_file_size);
  const std::string ledger_before = e2e::ledger::read_file(home_.usage_file()).value_or("");

  auto script = [&](const ProviderMatch& m, const std::string& body, int status = 200) {
    ProviderReply r;
    r.status = status;
    r.body = body;
    ASSERT_TRUE(fakes.script(m, r));
  };
  const ProviderMatch anthropic{"api.anthropic.com", 443, "", ""}, openai{"api.openai.com", 443, "", ""},
      groq{"api.groq.com", 443, "", ""}, ollama{"127.0.0.1", 11434, "", ""};
  // Plain: Anthropic's three input counts.
  script(anthropic, R"({"content":[{"type":"text","text":"a"}],"usage":{"input_tokens":30,"cache_read_input_tokens":400,"cache_creation_input_tokens":50,"output_tokens":5}})");
  ASSERT_TRUE(ask(chat("anthropic", "claude-opus-4-5")));
  ASSERT_TRUE(ask(chat("anthropic", "claude-opus-4-5")));
  // Plain and full: OpenAI's cached and reasoning details; the model asked
  // for, or the row's default when none is named.
  const std::string openai_answer =
      R"({"choices":[{"message":{"content":"a"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1000,"completion_tokens":300,"prompt_tokens_details":{"cached_tokens":800},"completion_tokens_details":{"reasoning_tokens":120}}})";
  script(openai, openai_answer);
  ASSERT_TRUE(ask(chat("openai")));
  ASSERT_TRUE(ask(chat("openai", "gpt-x", R"(,"reply":"full")")));
  // Anthropic's format asked of an OpenAI row: the canonical counts.
  ASSERT_TRUE(ask(R"({"provider":"openai","model":"gpt-x","reply":"full","format":"anthropic","max_tokens":10,"messages":[{"role":"user","content":"q"}]})"));
  // Errors: a 429 on the plain and the full road.
  script(groq, R"({"error":{"message":"slow down"}})", 429);
  ASSERT_TRUE(ask(chat("groq", "kimi")));
  ASSERT_TRUE(ask(chat("groq", "kimi", R"(,"reply":"full")")));
  // A local server and a companion.
  script(ollama, R"({"choices":[{"message":{"content":"a"}}],"prompt_eval_count":7,"eval_count":9})");
  ASSERT_TRUE(ask(chat("ollama", "llama3")));
  ASSERT_TRUE(ask(chat("apple")));
  // Neither a model list nor a command is a chat.
  ASSERT_TRUE(ask(R"({"provider":"openai","list_models":true})"));

  expect_counts(row("anthropic", "claude-opus-4-5"), {2, 0, 60, 10, 800, 100, 0}, "anthropic plain");
  expect_counts(row("openai", "gpt-5.2"), {1, 0, 200, 300, 800, 0, 120}, "openai plain, default model");
  expect_counts(row("openai", "gpt-x"), {2, 0, 400, 600, 1600, 0, 240}, "openai full and formatted");
  expect_counts(row("groq", "kimi"), {2, 2, 0, 0, 0, 0, 0}, "groq errors");
  expect_counts(row("ollama", "llama3"), {1, 0, 7, 9, 0, 0, 0}, "ollama");
  expect_counts(row("apple", "apple-foundationmodel"), {1, 0, 2, 3, 0, 0, 0}, "companion");
  EXPECT_EQ(rows().size(), 6u);
  for (const model_day_row& r : rows()) {
    EXPECT_EQ(r.day, today()) << r.provider;
    EXPECT_LE(r.latency_max_ms, r.latency_total_ms) << r.provider;
  }
  stop_daemon();
  // The ledger's own bytes are as before this file existed: one row per provider.
  const std::string ledger = e2e::ledger::read_file(home_.usage_file()).value_or("");
  EXPECT_EQ(ledger.size(), ledger_before.size());
  EXPECT_EQ(ledger.substr(0, 8), ledger_before.substr(0, 8));
}

// A budget of a tenth of a cent a day: the chat that spends it is answered,
// the next chat to a priced model is refused in its road's error shape with a
// journal line, local and unpriced models go on, and a restart keeps the
// day's spending.
TEST_F(UsageByModelTest, ABudgetReachedMidDayRefusesPricedChatsOnly) {
  if (!e2e::enter_test_network()) GTEST_SKIP() << "needs root for a private network namespace";
  e2e::TestCa ca;
  ASSERT_TRUE(ca.ok());
  e2e::FakeProviders fakes(ca);
  ASSERT_TRUE(fakes.start());
  // $1 per million input tokens: 600 input tokens are $0.0006.
  write_prices(R"({"openai": {"gpt-x": {"input": 1, "output": 0, "read": "2027-01-03"}},
                  "ollama": {"llama3": {"input": 1000, "output": 1000}}})");
  const std::vector<std::string> env = {"SSL_CERT_FILE=" + ca.ca_pem(), "DIVAVO_BUDGET=0.001/day"};
  start_daemon(env, {"--debug", "--log"});
  ProviderReply answer;
  answer.body = R"({"choices":[{"message":{"content":"a"},"finish_reason":"stop"}],"usage":{"prompt_tokens":600,"completion_tokens":1}})";
  ASSERT_TRUE(fakes.script({"api.openai.com", 443, "", ""}, answer));
  ProviderReply local;
  local.body = R"({"choices":[{"message":{"content":"l"}}],"usage":{"prompt_tokens":100000,"completion_tokens":1}})";
  ASSERT_TRUE(fakes.script({"127.0.0.1", 11434, "", ""}, local));

  EXPECT_EQ(ask(chat("openai", "gpt-x")), R"({"content":"a"})");
  EXPECT_EQ(ask(chat("openai", "gpt-x")), R"({"content":"a"})") << "$0.0006 of $0.001: not reached yet";
  const size_t asked_before = fakes.requests().size();

  auto plain = ask(chat("openai", "gpt-x"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, R"({ "error": "divavo budget reached: $0.0012 spent of $0.0010 this day" })");
  auto full = ask(chat("openai", "gpt-x", R"(,"reply":"full")"));
  ASSERT_TRUE(full);
  EXPECT_NE(full->find(R"("status_code":402)"), std::string::npos) << *full;
  EXPECT_NE(full->find("divavo budget reached: "), std::string::npos) << *full;
  auto formatted = ask(R"({"provider":"openai","model":"gpt-x","reply":"full","format":"openai","messages":[{"role":"user","content":"q"}]})");
  ASSERT_TRUE(formatted);
  EXPECT_NE(formatted->find("divavo budget reached: "), std::string::npos) << *formatted;
  EXPECT_NE(formatted->find("402"), std::string::npos) << *formatted;
  EXPECT_EQ(fakes.requests().size(), asked_before) << "a refused chat never reaches the provider";
  EXPECT_TRUE(daemon_->wait_for_stderr(R"("status_code": 402)")) << "a journal line for the refusal";

  // A local server is never refused, whatever a price file says of it; an
  // unpriced model of a priced provider goes on too.
  EXPECT_EQ(ask(chat("ollama", "llama3")), R"({"content":"l"})");
  EXPECT_EQ(ask(chat("openai", "unpriced-model")), R"({"content":"a"})");
  EXPECT_EQ(ask(chat("apple")), R"({"content":"a","tokens_in":2,"tokens_out":3})");

  // Restarted, the day's cost is read back from the file.
  stop_daemon();
  start_daemon(env);
  auto again = ask(chat("openai", "gpt-x"));
  ASSERT_TRUE(again);
  EXPECT_NE(again->find("divavo budget reached: $0.0012 spent"), std::string::npos) << *again;
  stop_daemon();
  // A malformed budget is reported and leaves the budget off.
  start_daemon({"SSL_CERT_FILE=" + ca.ca_pem(), "DIVAVO_BUDGET=lots"});
  EXPECT_TRUE(daemon_->wait_for_stderr("DIVAVO_BUDGET=lots is not")) << daemon_->stderr_text();
  EXPECT_EQ(ask(chat("openai", "gpt-x")), R"({"content":"a"})");
}

// The ledger's fault table, for this file: shortened under the daemon,
// renamed over, at the end of a link, another user's, and on a full disk.
TEST_F(UsageByModelTest, FileShortenedOrReplacedWhileServingIsKeptCounting) {
  start_daemon();
  ASSERT_TRUE(ask(chat("apple")));
  ASSERT_EQ(requests_of("apple", "apple-foundationmodel"), 1u);

  // Emptied: extended again, set up again, counting on.
  ASSERT_EQ(truncate(file().c_str(), 0), 0);
  EXPECT_EQ(ask(chat("apple")), R"({"content":"a","tokens_in":2,"tokens_out":3})");
  EXPECT_TRUE(e2e::wait_until([&] { return requests_of("apple", "apple-foundationmodel") == 1; }, 5s));
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), k_file_size);

  // A private copy renamed over it is counted into.
  const std::string copy = home_.vaska_dir() + "/copy";
  std::filesystem::copy_file(file(), copy);
  ASSERT_EQ(chmod(copy.c_str(), 0600), 0);
  if (e2e::running_as_root()) {
    ASSERT_EQ(chown(copy.c_str(), e2e::daemon_uid(), e2e::daemon_gid()), 0);
  }
  ASSERT_EQ(rename(copy.c_str(), file().c_str()), 0);
  EXPECT_TRUE(daemon_->wait_for_stderr("Usage by model " + file() + " replaced")) << daemon_->stderr_text();
  ASSERT_TRUE(ask(chat("apple")));
  EXPECT_TRUE(e2e::wait_until([&] { return requests_of("apple", "apple-foundationmodel") == 2; }, 5s));

  // Emptied in a tight loop while chats come: the daemon answers them all.
  std::atomic<bool> cutting{true};
  std::thread cutter([&] {
    for (int i = 0; i < 20000 && cutting; ++i) {
      (void)truncate(file().c_str(), 0);
      std::this_thread::sleep_for(100us);
    }
  });
  int answered = 0;
  for (int i = 0; i < 200; ++i)
    if (ask(chat("apple"))) ++answered;
  cutting = false;
  cutter.join();
  EXPECT_EQ(answered, 200);
  ASSERT_TRUE(e2e::process_alive(daemon_->pid())) << daemon_->stderr_text().substr(0, 2000);
  stop_daemon();
}

TEST_F(UsageByModelTest, AFileThatIsNotTheUsersOwnIsNeverWrittenAndTheDaemonServes) {
  const uid_t uid = e2e::daemon_uid();
  const gid_t gid = e2e::daemon_gid();
  const std::string dir = home_.vaska_dir();
  const std::string target = home_.path() + "/precious.txt";
  struct Case {
    const char* what;
    bool needs_root;
    std::function<void()> prepare;
    std::string line;  // in standard error
  };
  const Case cases[] = {
      {"a link to the user's file",
       false,
       [&] {
         std::ofstream(target) << "keep";
         lchown(target.c_str(), uid, gid);
         symlink(target.c_str(), file().c_str());
         lchown(file().c_str(), uid, gid);
       },
       "by_model_init: open"},
      {"open to others", false,
       [&] {
         std::ofstream(file()) << "";
         chmod(file().c_str(), 0644);
         chown(file().c_str(), uid, gid);
       },
       "usage by model off: " + file() + " is not a regular file of this user closed to group and others"},
      {"another user's", true,
       [&] {
         std::ofstream(file()) << "";
         chmod(file().c_str(), 0600);
         chown(file().c_str(), 0, 0);
       },
       "by_model_init: open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !e2e::running_as_root()) continue;
    std::filesystem::remove_all(dir);
    std::filesystem::remove(target);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    if (e2e::running_as_root()) {
      ASSERT_EQ(chown(dir.c_str(), uid, gid), 0);
    }
    c.prepare();
    struct stat before {};
    ASSERT_EQ(lstat(file().c_str(), &before), 0);
    start_daemon();
    EXPECT_TRUE(daemon_->wait_for_stderr(c.line)) << daemon_->stderr_text();
    EXPECT_EQ(ask(chat("apple")), R"({"content":"a","tokens_in":2,"tokens_out":3})");
    stop_daemon();
    struct stat after {};
    ASSERT_EQ(lstat(file().c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size) << "written into";
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (std::filesystem::exists(target)) {
      EXPECT_EQ(std::filesystem::file_size(target), 4u) << "written through the link";
    }
  }
  // A link to a directory of the user's own is followed, as for the ledger.
  std::filesystem::remove_all(dir);
  const std::string real = home_.path() + "/real-vaska";
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(symlink(real.c_str(), dir.c_str()), 0);
  if (e2e::running_as_root()) {
    ASSERT_EQ(chown(real.c_str(), uid, gid), 0);
    ASSERT_EQ(lchown(dir.c_str(), uid, gid), 0);
  }
  start_daemon();
  ASSERT_TRUE(ask(chat("apple")));
  EXPECT_TRUE(e2e::wait_until([&] { return requests_of("apple", "apple-foundationmodel") == 1; }, 5s));
  stop_daemon();
}

// On a full disk a store into a page of the file not yet on disk faults;
// the daemon loses that chat's count, never itself, and counts again once
// there is room.
TEST_F(UsageByModelTest, AFullDiskCostsCountsButNeverTheDaemon) {
  if (!e2e::enter_test_network()) GTEST_SKIP() << "needs root for a private mount namespace";
  const std::string dir = home_.vaska_dir();
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string options = "size=256k,mode=0700,uid=" + std::to_string(e2e::daemon_uid()) +
                              ",gid=" + std::to_string(e2e::daemon_gid());
  ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()), 0) << strerror(errno);
  start_daemon();
  ASSERT_TRUE(ask(chat("apple", "m0")));
  // Fill the disk, then chat to enough models that new slots lie on pages
  // the file does not have yet (25 slots to a page).
  const std::string filler = dir + "/filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, 'x');
    for (int i = 0; i < 100 && out; ++i) out << block << std::flush;
  }
  for (int i = 1; i <= 60; ++i)
    EXPECT_EQ(ask(chat("apple", "m" + std::to_string(i))), R"({"content":"a","tokens_in":2,"tokens_out":3})") << i;
  ASSERT_TRUE(e2e::process_alive(daemon_->pid())) << daemon_->stderr_text().substr(0, 2000);
  EXPECT_TRUE(daemon_->wait_for_stderr("Usage by model could not be written")) << "no fault was hit";
  // Every row in the file is whole: one request each.
  for (const model_day_row& r : rows()) EXPECT_EQ(r.requests, 1u) << r.model;
  std::filesystem::remove(filler);
  ASSERT_TRUE(ask(chat("apple", "after")));
  EXPECT_EQ(requests_of("apple", "after"), 1u);
  stop_daemon();
  umount2(dir.c_str(), MNT_DETACH);
}

}  // namespace
