// End-to-end tests of the usage ledger: the exact bytes of
// $HOME/.vaska/usage.dat after real chats over HTTP and the relay, its
// persistence across runs, how hand-made files are taken up at start-up,
// and a daemon that serves on when no ledger can be had.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "fake_providers.h"
#include "harness.h"
#include "ledger_file.h"

namespace {

using namespace std::chrono_literals;
using e2e::CompanionReply;
using e2e::replying;
using e2e::FakeCompanion;
using e2e::ProviderMatch;
using e2e::ProviderReply;
using e2e::ledger::Record;

std::string chat(const std::string& provider, const std::string& text = "q") {
  return R"({"provider":")" + provider + R"(","messages":[{"role":"user","content":")" + text + R"("}]})";
}

// The counters a record must hold; latencies are checked separately.
struct Expected {
  std::string name;
  uint64_t tokens_in;
  uint64_t tokens_out;
  uint64_t requests;
};

void expect_counters(const Record& r, const Expected& e) {
  EXPECT_EQ(r.name, e.name);
  EXPECT_EQ(r.tokens_in, e.tokens_in) << e.name;
  EXPECT_EQ(r.tokens_out, e.tokens_out) << e.name;
  EXPECT_EQ(r.requests, e.requests) << e.name;
}

// A record of one request holds that request's latency four times.
void expect_single_latency(const Record& r) {
  EXPECT_EQ(r.latency_total_ms, r.latency_last_ms) << r.name;
  EXPECT_EQ(r.latency_min_ms, r.latency_last_ms) << r.name;
  EXPECT_EQ(r.latency_max_ms, r.latency_last_ms) << r.name;
}

// The file the daemon should have written: `expected` in slots 0.., with the
// latency fields taken from `actual` (they depend on timing), zeros elsewhere.
std::string expected_file(const std::vector<Expected>& expected, const std::string& actual) {
  std::string bytes = e2e::ledger::empty_file();
  e2e::ledger::put_u32(bytes, 8, static_cast<uint32_t>(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) {
    Record r = e2e::ledger::record_at(actual, i);
    r.name = expected[i].name;
    r.tokens_in = expected[i].tokens_in;
    r.tokens_out = expected[i].tokens_out;
    r.requests = expected[i].requests;
    e2e::ledger::put_record(bytes, i, r);
  }
  return bytes;
}

// The first byte where two files differ, for a readable failure.
std::string first_difference(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return "first difference at byte " + std::to_string(i);
  return "identical";
}

std::string read_file_bytes(const std::string& path) { return e2e::ledger::read_file(path).value_or(""); }

// The warnings of a ledger refused as not the user's own.
std::string refused_directory_warning(const std::string& dir) {
  return "Warning: usage tracking off: " + dir + " is not a directory of this user closed to writes by others\n";
}
std::string refused_file_warning(const std::string& file) {
  return "Warning: usage tracking off: " + file + " is not a regular file of this user closed to group and others\n";
}

// Writes `bytes` to `path` with `mode`, owned by `owner` (when running as root).
bool write_owned_file(const std::string& path, const std::string& bytes, mode_t mode, uid_t owner, gid_t group) {
  std::filesystem::remove(path);
  {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    if (!out.flush()) return false;
  }
  return chmod(path.c_str(), mode) == 0 && (!e2e::running_as_root() || chown(path.c_str(), owner, group) == 0);
}

bool make_owned_dir(const std::string& path, mode_t mode, uid_t owner, gid_t group) {
  return mkdir(path.c_str(), mode) == 0 && chmod(path.c_str(), mode) == 0 &&
         (!e2e::running_as_root() || chown(path.c_str(), owner, group) == 0);
}

class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.ok());
    mlx_ = std::make_unique<FakeCompanion>(home_.mlx_socket_path());
    apple_ = std::make_unique<FakeCompanion>(home_.apple_socket_path());
    ASSERT_TRUE(mlx_->ok() && apple_->ok());
  }

  void start_daemon(std::vector<std::string> env = {}, std::vector<std::string> args = {"--debug"}) {
    daemon_ = std::make_unique<e2e::Daemon>(home_, std::move(args), std::move(env));
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
  }

  void stop_daemon() {
    ASSERT_EQ(daemon_->stop(), 0) << daemon_->stderr_text();
    EXPECT_FALSE(daemon_->has_sanitizer_report()) << daemon_->stderr_text();
  }

  void TearDown() override {
    if (daemon_ && !daemon_->exited()) stop_daemon();
  }

  std::optional<std::string> ask(const std::string& json) { return e2e::request(home_, json, 20s); }

  std::string ledger() { return e2e::ledger::read_file(home_.usage_file()).value_or(""); }

  e2e::TempHome home_;
  std::unique_ptr<FakeCompanion> mlx_;
  std::unique_ptr<FakeCompanion> apple_;
  std::unique_ptr<e2e::Daemon> daemon_;
};

TEST_F(LedgerTest, FileHoldsExactTotalsAfterChatsOfEveryDialect) {
  if (!e2e::enter_test_network()) GTEST_SKIP() << "needs root for a private network namespace";
  e2e::TestCa ca;
  ASSERT_TRUE(ca.ok());
  e2e::FakeProviders fakes(ca);
  ASSERT_TRUE(fakes.start());
  start_daemon({"SSL_CERT_FILE=" + ca.ca_pem()});

  // A new ledger: the directory 0700, the file 0600 with the magic and zeros.
  struct stat st{};
  ASSERT_EQ(stat(home_.vaska_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(home_.usage_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, e2e::daemon_uid());
  EXPECT_TRUE(ledger() == e2e::ledger::empty_file()) << first_difference(ledger(), e2e::ledger::empty_file());
  EXPECT_TRUE(daemon_->wait_for_stderr("[DEBUG] Usage tracking: " + home_.usage_file() + " (0 providers)"));

  auto script = [&](const ProviderMatch& m, const std::string& body, int delay_ms = 0, int status = 200) {
    ProviderReply r;
    r.status = status;
    r.body = body;
    r.delay_ms = delay_ms;
    ASSERT_TRUE(fakes.script(m, r));
  };
  const ProviderMatch groq{"api.groq.com", 443, "", ""}, anthropic{"api.anthropic.com", 443, "", ""},
      ollama{"127.0.0.1", 11434, "", ""}, openai{"api.openai.com", 443, "", ""}, vaska{"api.vaska.ai", 443, "", ""},
      jan{"127.0.0.1", 1337, "", ""}, mistral{"api.mistral.ai", 443, "", ""}, x{"api.x.ai", 443, "", ""};
  const std::string choices = R"("choices":[{"message":{"content":"a"}}])";
  // Each step's answer time as the client saw it bounds the latency recorded.
  std::map<std::string, std::vector<uint64_t>> client_ms;
  auto timed = [&](const std::string& provider, const std::string& json) {
    auto t0 = std::chrono::steady_clock::now();
    auto reply = ask(json);
    client_ms[provider].push_back(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()));
    EXPECT_TRUE(reply) << json;
  };

  // OpenAI-compatible counts under "usage", beyond 32 bits.
  script(groq, "{" + choices + R"(,"usage":{"prompt_tokens":5000000000,"completion_tokens":20}})");
  timed("groq", chat("groq"));
  // Anthropic's own member names; the OpenAI-style ones beside them are not read.
  script(anthropic, R"({"content":[{"type":"text","text":"a"}],"usage":{"input_tokens":30,"output_tokens":5,"prompt_tokens":900,"completion_tokens":900}})");
  timed("anthropic", chat("anthropic"));
  // Not recorded: a model list, a command, the built-in list, a failed
  // transfer, an answer without a body.
  EXPECT_TRUE(ask(R"({"provider":"openai","list_models":true})"));
  EXPECT_TRUE(ask(R"({"provider":"vaska","command":"c"})"));
  EXPECT_TRUE(ask(R"({"provider":"vaska","list_models":true})"));
  EXPECT_TRUE(ask(R"({"provider":"ollama","list_models":true})"));
  ProviderReply hang_up;
  hang_up.hang_up = true;
  ASSERT_TRUE(fakes.script(mistral, hang_up));
  EXPECT_TRUE(ask(chat("mistral")));
  script(x, "", 0, 204);
  EXPECT_EQ(ask(chat("x")), R"({"content":""})");
  // Ollama: the top-level pair when both are there, else the "usage" pair.
  script(ollama, "{" + choices + R"(,"prompt_eval_count":7,"eval_count":9,"usage":{"prompt_tokens":1000,"completion_tokens":2000}})");
  timed("ollama", chat("ollama"));
  script(ollama, "{" + choices + R"(,"usage":{"prompt_tokens":40,"completion_tokens":50}})");
  timed("ollama", chat("ollama"));
  script(ollama, "{" + choices + R"(,"prompt_eval_count":3,"usage":{"prompt_tokens":4,"completion_tokens":6}})");
  timed("ollama", chat("ollama"));
  // Any other provider ignores the top-level pair: counted with 0 tokens.
  script(openai, "{" + choices + R"(,"prompt_eval_count":7,"eval_count":9})");
  timed("openai", chat("openai"));
  // The hosted service's chat is read in the OpenAI-compatible shape.
  script(vaska, R"({"reply":"r","usage":{"prompt_tokens":2,"completion_tokens":3}})");
  timed("vaska", chat("vaska"));
  mlx_->set_reply(replying(R"({"content":"m","tokens_in":3,"tokens_out":4})"));
  timed("riradud", chat("riradud"));
  // A body that is not JSON still counts one request.
  script(jan, "plain words");
  timed("jan", chat("jan"));
  // groq again, slower: it raises the maximum and sets the last latency.
  script(groq, "{" + choices + R"(,"usage":{"prompt_tokens":1,"completion_tokens":2}})", 300);
  timed("groq", chat("groq"));

  stop_daemon();
  const std::string actual = ledger();
  const std::vector<Expected> expected = {
      {"groq", 5000000001, 22, 2}, {"anthropic", 30, 5, 1}, {"ollama", 51, 65, 3}, {"openai", 0, 0, 1},
      {"vaska", 2, 3, 1},          {"riradud", 3, 4, 1},    {"jan", 0, 0, 1},
  };
  ASSERT_EQ(actual.size(), e2e::ledger::k_file_size);
  EXPECT_EQ(actual.substr(0, 8), e2e::ledger::k_magic);
  const std::string want = expected_file(expected, actual);
  EXPECT_TRUE(actual == want) << first_difference(actual, want);
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    const Record r = e2e::ledger::record_at(actual, i);
    expect_counters(r, expected[i]);
    EXPECT_LE(r.latency_min_ms, r.latency_last_ms);
    EXPECT_LE(r.latency_last_ms, r.latency_max_ms);
    // The daemon truncates the nanosecond difference alone toward zero, which
    // can round a latency up by one millisecond.
    EXPECT_LE(r.latency_max_ms, *std::max_element(client_ms[r.name].begin(), client_ms[r.name].end()) + 1);
    if (r.requests == 1) expect_single_latency(r);
  }
  // groq: a fast request, then one held 300 ms by the provider.
  const Record groq_rec = e2e::ledger::record_at(actual, 0);
  EXPECT_GE(groq_rec.latency_last_ms, 300u);
  EXPECT_EQ(groq_rec.latency_max_ms, groq_rec.latency_last_ms);
  EXPECT_LT(groq_rec.latency_min_ms, 300u);
  EXPECT_EQ(groq_rec.latency_total_ms, groq_rec.latency_min_ms + groq_rec.latency_max_ms);
  // ollama: three requests, so the total less the extremes is the middle one.
  const Record ollama_rec = e2e::ledger::record_at(actual, 2);
  const uint64_t middle = ollama_rec.latency_total_ms - ollama_rec.latency_min_ms - ollama_rec.latency_max_ms;
  EXPECT_GE(middle, ollama_rec.latency_min_ms);
  EXPECT_LE(middle, ollama_rec.latency_max_ms);
}

TEST_F(LedgerTest, TotalsPersistAcrossRestarts) {
  start_daemon();
  apple_->set_reply(replying(R"({"content":"a","tokens_in":1,"tokens_out":2})"));
  ASSERT_TRUE(ask(chat("apple")));
  ASSERT_TRUE(ask(chat("apple")));
  stop_daemon();
  const Record first = *e2e::ledger::find(ledger(), "apple");
  EXPECT_EQ(first.requests, 2u);
  EXPECT_EQ(first.tokens_in, 2u);
  EXPECT_EQ(first.latency_total_ms, first.latency_min_ms + first.latency_max_ms);

  // The next run adds to the same record; a kill leaves no chance for a
  // final flush, so what the file holds was written through the mapping.
  start_daemon();
  EXPECT_TRUE(daemon_->wait_for_stderr("[DEBUG] Usage tracking: " + home_.usage_file() + " (1 providers)"));
  mlx_->set_reply(replying(R"({"content":"m","tokens_in":10,"tokens_out":20})"));
  ASSERT_TRUE(ask(chat("apple")));
  ASSERT_TRUE(ask(chat("riradud")));
  ASSERT_EQ(daemon_->stop(SIGKILL), 128 + SIGKILL);
  EXPECT_FALSE(daemon_->has_sanitizer_report()) << daemon_->stderr_text();
  const std::string after = ledger();
  EXPECT_EQ(e2e::ledger::provider_count(after), 2u);
  const Record apple = e2e::ledger::record_at(after, 0);
  expect_counters(apple, {"apple", 3, 6, 3});
  EXPECT_EQ(apple.latency_total_ms, first.latency_total_ms + apple.latency_last_ms);
  EXPECT_EQ(apple.latency_min_ms, std::min(first.latency_min_ms, apple.latency_last_ms));
  EXPECT_EQ(apple.latency_max_ms, std::max(first.latency_max_ms, apple.latency_last_ms));
  expect_counters(e2e::ledger::record_at(after, 1), {"riradud", 10, 20, 1});
}

// Detaching closes every descriptor but the ledger's: the ledger checks the
// file through it before each write, and a closed one (its number since
// reused by a socket) used to turn the ledger off and close that socket.
TEST_F(LedgerTest, DetachedDaemonKeepsCounting) {
  // The detached daemon is reparented to us, so it can be reaped.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct SubreaperOff {
    ~SubreaperOff() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } subreaper_off;
  e2e::Daemon launcher(home_, {});
  ASSERT_EQ(launcher.wait_exit(10s), 0) << launcher.stderr_text();
  ASSERT_TRUE(launcher.wait_ready(10s));
  e2e::Client probe(home_);
  const pid_t pid = probe.peer_pid();
  ASSERT_GT(pid, 0);
  probe.close();
  struct EndDaemon {
    pid_t pid;
    ~EndDaemon() {
      kill(pid, SIGTERM);
      int status;
      waitpid(pid, &status, 0);
    }
  } end_daemon{pid};

  apple_->set_reply(replying(R"({"content":"a","tokens_in":1,"tokens_out":2})"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ask(chat("apple"))) << "chat " << i;
  const std::optional<Record> apple = e2e::ledger::find(ledger(), "apple");
  ASSERT_TRUE(apple.has_value());
  expect_counters(*apple, {"apple", 3, 6, 3});

  // The watch on the ledger's directory, made after detaching, follows a
  // copy renamed over the file.
  const std::string copy = home_.vaska_dir() + "/copy";
  ASSERT_TRUE(write_owned_file(copy, ledger(), 0600, e2e::daemon_uid(), e2e::daemon_gid()));
  ASSERT_EQ(rename(copy.c_str(), home_.usage_file().c_str()), 0);
  ASSERT_TRUE(ask(chat("apple")));
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        auto now = e2e::ledger::find(ledger(), "apple");
        return now && now->requests == 4;
      },
      5s));
}

// Files found at start-up: each case prepares bytes, asks "apple" and
// "riradud" once each (2+3 and 10+20 tokens), and checks the file afterwards.
TEST_F(LedgerTest, PreparedFilesAreTakenUpAtStartUp) {
  using namespace e2e::ledger;
  const std::string tail(8 * k_record_size, '\xA5');
  auto named = [](const std::string& name, uint64_t n) {
    return Record{name, n, n, n, 10 * n, n, 20 * n, 5 * n};
  };
  // Thirty-two names, "riradud" last; "apple" is not among them.
  std::string full = empty_file();
  put_u32(full, 8, 32);
  for (size_t i = 0; i < 31; ++i) put_record(full, i, named("p" + std::to_string(i), i + 1));
  put_record(full, 31, named("riradud", 50));

  struct Case {
    const char* what;
    std::optional<std::string> prepared;  // nullopt: no file at all
    // Checks the file after the run; `before` is `prepared`.
    std::function<void(const std::string& before, const std::string& after)> check;
  };
  auto fresh_with_both = [](const std::string&, const std::string& after) {
    ASSERT_EQ(after.size(), k_file_size);
    EXPECT_TRUE(after == expected_file({{"apple", 2, 3, 1}, {"riradud", 10, 20, 1}}, after))
        << first_difference(after, expected_file({{"apple", 2, 3, 1}, {"riradud", 10, 20, 1}}, after));
  };
  // Only slot 31 ("riradud") may change, by one request of 10+20 tokens.
  auto only_riradud_counted = [&](const std::string& before, const std::string& after) {
    ASSERT_EQ(after.size(), before.size());
    std::string want = before;
    Record r = record_at(before, 31);
    const Record now = record_at(after, 31);
    r.tokens_in += 10;
    r.tokens_out += 20;
    r.requests += 1;
    r.latency_total_ms += now.latency_last_ms;
    r.latency_min_ms = std::min(r.latency_min_ms, now.latency_last_ms);
    r.latency_max_ms = std::max(r.latency_max_ms, now.latency_last_ms);
    r.latency_last_ms = now.latency_last_ms;
    put_record(want, 31, r);
    EXPECT_TRUE(after == want) << first_difference(after, want);
  };

  std::string short_with_magic = empty_file().substr(0, record_offset(1));
  put_u32(short_with_magic, 8, 1);
  put_record(short_with_magic, 0, named("riradud", 1));
  std::string other_version = full;
  other_version[4] = '\x01';
  std::string other_tag = full;
  other_tag[0] = 'k';
  // provider_count says 40, and the bytes after record 32 hold an "apple"
  // record that a scan past the 32nd slot would find and update.
  std::string over_full = full + tail;
  put_u32(over_full, 8, 40);
  put_record(over_full, 32, named("apple", 7));

  const Case cases[] = {
      {"no file", std::nullopt, fresh_with_both},
      {"a short file without the magic is extended and initialised", std::string(1000, '\xff'), fresh_with_both},
      {"an empty file is initialised", std::string(), fresh_with_both},
      {"a short file with the magic is extended and kept", short_with_magic,
       [&](const std::string&, const std::string& after) {
         ASSERT_EQ(after.size(), k_file_size);
         const Record r = record_at(after, 0);
         expect_counters(r, {"riradud", 11, 21, 2});
         EXPECT_EQ(r.latency_total_ms, 10 + r.latency_last_ms);
         EXPECT_TRUE(after == expected_file({{"riradud", 11, 21, 2}, {"apple", 2, 3, 1}}, after))
             << first_difference(after, expected_file({{"riradud", 11, 21, 2}, {"apple", 2, 3, 1}}, after));
       }},
      {"another version is wiped", other_version, fresh_with_both},
      {"another tag is wiped", other_tag, fresh_with_both},
      {"a longer file keeps its length and its bytes past 2320", empty_file() + tail,
       [&](const std::string&, const std::string& after) {
         ASSERT_EQ(after.size(), k_file_size + tail.size());
         EXPECT_TRUE(after.substr(k_file_size) == tail) << "bytes past 2320 changed";
         fresh_with_both("", after.substr(0, k_file_size));
       }},
      {"a longer file of another version is wiped only up to byte 2320", other_version + tail,
       [&](const std::string&, const std::string& after) {
         ASSERT_EQ(after.size(), k_file_size + tail.size());
         EXPECT_TRUE(after.substr(k_file_size) == tail) << "bytes past 2320 changed";
         fresh_with_both("", after.substr(0, k_file_size));
       }},
      {"a full table drops a 33rd name and still counts its own", full, only_riradud_counted},
      {"a count above 32 is read as 32: nothing past record 32 touched, nothing wiped", over_full,
       only_riradud_counted},
  };
  apple_->set_reply(replying(R"({"content":"a","tokens_in":2,"tokens_out":3})"));
  mlx_->set_reply(replying(R"({"content":"m","tokens_in":10,"tokens_out":20})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(home_.vaska_dir());
    if (c.prepared) {
      ASSERT_TRUE(prepare_file(home_, *c.prepared));
    }
    start_daemon();
    EXPECT_EQ(ask(chat("apple")), R"({"content":"a","tokens_in":2,"tokens_out":3})");
    EXPECT_EQ(ask(chat("riradud")), R"({"content":"m","tokens_in":10,"tokens_out":20})");
    stop_daemon();
    auto after = read_file(home_.usage_file());
    ASSERT_TRUE(after);
    c.check(c.prepared.value_or(""), *after);
  }
}

// Whatever keeps the ledger from being opened, the daemon serves on.
TEST_F(LedgerTest, DaemonServesWithoutALedgerWhenTheFileCannotBeOpened) {
  const uid_t uid = e2e::daemon_uid();
  const gid_t gid = e2e::daemon_gid();
  const std::string dir = home_.vaska_dir(), file = home_.usage_file();
  struct Case {
    const char* what;
    std::function<void()> prepare;
  };
  const Case cases[] = {
      {"~/.vaska read-only", [&] { mkdir(dir.c_str(), 0500); lchown(dir.c_str(), uid, gid); }},
      {"~/.vaska missing behind a dangling link",
       [&] { symlink("/nonexistent-divavo-dir", dir.c_str()); lchown(dir.c_str(), uid, gid); }},
      {"~/.vaska a regular file",
       [&] { std::ofstream(dir).put('x'); lchown(dir.c_str(), uid, gid); }},
      {"usage.dat a directory",
       [&] {
         mkdir(dir.c_str(), 0700);
         mkdir(file.c_str(), 0700);
         lchown(dir.c_str(), uid, gid);
         lchown(file.c_str(), uid, gid);
       }},
      {"usage.dat read-only",
       [&] {
         ASSERT_TRUE(e2e::ledger::prepare_file(home_, e2e::ledger::empty_file()));
         chmod(file.c_str(), 0400);
       }},
  };
  apple_->set_reply(replying(R"({"content":"served","tokens_in":1,"tokens_out":1})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir);
    c.prepare();
    struct stat before{};
    const bool had_file = lstat(file.c_str(), &before) == 0;
    const std::string before_bytes = e2e::ledger::read_file(file).value_or("");
    start_daemon();
    EXPECT_TRUE(daemon_->wait_for_stderr("usage_init: open")) << daemon_->stderr_text();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(chat("apple")), R"({"content":"served","tokens_in":1,"tokens_out":1})");
    stop_daemon();
    struct stat after{};
    if (!had_file) {
      EXPECT_NE(lstat(file.c_str(), &after), 0) << "no ledger file may appear";
    } else if (S_ISREG(before.st_mode)) {
      EXPECT_TRUE(e2e::ledger::read_file(file).value_or("") == before_bytes) << "the file must stay untouched";
    }
  }
  std::filesystem::remove_all(dir);
}

// A file shortened under the running daemon: mapped pages past its new end
// would fault on the next write. The daemon extends the file again and
// counts on; what survived the cut is kept.
TEST_F(LedgerTest, FileShortenedWhileServingIsExtendedAgain) {
  struct Case {
    const char* what;
    off_t cut_to;
    uint64_t kept_requests;  // the header and the first record survive a cut past them
  };
  const Case cases[] = {
      {"emptied", 0, 0},
      {"cut inside the first page, after the first record", 1000, 1},
  };
  apple_->set_reply(replying(R"({"content":"a","tokens_in":2,"tokens_out":3})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(home_.vaska_dir());
    start_daemon();
    ASSERT_TRUE(ask(chat("apple")));
    ASSERT_EQ(truncate(home_.usage_file().c_str(), c.cut_to), 0);

    EXPECT_EQ(ask(chat("apple")), R"({"content":"a","tokens_in":2,"tokens_out":3})");
    EXPECT_EQ(ask(chat("apple")), R"({"content":"a","tokens_in":2,"tokens_out":3})");
    ASSERT_TRUE(e2e::process_alive(daemon_->pid())) << daemon_->stderr_text();
    const std::string after = ledger();
    ASSERT_EQ(after.size(), e2e::ledger::k_file_size) << "the file no longer covers the ledger";
    EXPECT_EQ(after.substr(0, 8), e2e::ledger::k_magic);
    auto apple = e2e::ledger::find(after, "apple");
    ASSERT_TRUE(apple);
    const uint64_t requests = c.kept_requests + 2;
    expect_counters(*apple, {"apple", 2 * requests, 3 * requests, requests});
    EXPECT_TRUE(daemon_->wait_for_stderr("[DEBUG] Usage ledger shortened to " + std::to_string(c.cut_to) + " bytes"))
        << daemon_->stderr_text();
    stop_daemon();
  }
}

// A file emptied at any moment, even between the daemon's last look at it
// and its next store into the mapping, never kills the daemon: it answers
// every chat throughout, and once left alone the ledger counts on.
TEST_F(LedgerTest, FileEmptiedInATightLoopDuringChatsNeverKillsTheDaemon) {
  start_daemon();
  apple_->set_reply(replying(R"({"content":"a","tokens_in":1,"tokens_out":1})"));
  const std::string file = home_.usage_file();
  const pid_t pid = daemon_->pid();
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  auto running = [&] { return std::chrono::steady_clock::now() < deadline && e2e::process_alive(pid); };

  std::atomic<int> answered{0}, unanswered{0};
  std::thread cutter([&] {
    for (int i = 0; i < 200000 && running(); ++i) {
      (void)truncate(file.c_str(), 0);
      std::this_thread::sleep_for(100us);
    }
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c)
    clients.emplace_back([&] {
      for (int i = 0; i < 2000 && running(); ++i) {
        if (e2e::request(home_, chat("apple"), 5s)) {
          ++answered;
        } else {
          ++unanswered;
        }
      }
    });
  for (auto& t : clients) t.join();
  cutter.join();

  ASSERT_TRUE(e2e::process_alive(pid)) << daemon_->stderr_text().substr(0, 2000);
  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(ask(chat("apple")), R"({"content":"a","tokens_in":1,"tokens_out":1})");
  const std::string after = ledger();
  ASSERT_EQ(after.size(), e2e::ledger::k_file_size);
  EXPECT_EQ(after.substr(0, 8), e2e::ledger::k_magic);
  auto apple = e2e::ledger::find(after, "apple");
  ASSERT_TRUE(apple);
  EXPECT_GE(apple->requests, 1u);
}

// The ledger is the user's own business: a directory or file that another
// user owns or may write (or, for the file, read) is refused with a warning,
// in every foreground mode, and nothing is written into it; a link to a
// directory of the user's own is followed.
TEST_F(LedgerTest, LedgerThatIsNotTheUsersOwnStaysOffWithAWarning) {
  const uid_t uid = e2e::daemon_uid();
  const gid_t gid = e2e::daemon_gid();
  const bool root = e2e::running_as_root();
  const std::string dir = home_.vaska_dir(), file = home_.usage_file();
  const std::string elsewhere = home_.path() + "/elsewhere", elsewhere_file = elsewhere + "/usage.dat";
  const std::string ledger_bytes = e2e::ledger::empty_file();
  struct Case {
    const char* what;
    bool needs_another_user;
    std::function<bool()> prepare;
    std::string warning;            // empty: the ledger is taken up
    std::string counted_in;         // where the chat is counted when taken up
    std::vector<std::string> args = {"--debug"};
  };
  // As root, root is the other user; the daemon runs as daemon_uid().
  const Case cases[] = {
      {"a link to another user's directory, open to all, holding an open ledger", true,
       [&] {
         return make_owned_dir(elsewhere, 0777, 0, 0) && write_owned_file(elsewhere_file, ledger_bytes, 0666, 0, 0) &&
                symlink(elsewhere.c_str(), dir.c_str()) == 0 && lchown(dir.c_str(), uid, gid) == 0;
       },
       refused_directory_warning(dir), ""},
      {"another user's directory, closed to others, holding the user's ledger", true,
       [&] { return make_owned_dir(dir, 0755, 0, 0) && write_owned_file(file, ledger_bytes, 0600, uid, gid); },
       refused_directory_warning(dir), ""},
      {"the directory writable by the group", false,
       [&] { return make_owned_dir(dir, 0770, uid, gid) && write_owned_file(file, ledger_bytes, 0600, uid, gid); },
       refused_directory_warning(dir), ""},
      {"the directory writable by others, under --log alone", false,
       [&] { return make_owned_dir(dir, 0707, uid, gid) && write_owned_file(file, ledger_bytes, 0600, uid, gid); },
       refused_directory_warning(dir), "", {"--log"}},
      {"another user's ledger, open to all, in the user's directory", true,
       [&] { return make_owned_dir(dir, 0700, uid, gid) && write_owned_file(file, ledger_bytes, 0666, 0, 0); },
       refused_file_warning(file), ""},
      {"the ledger readable by the group", false,
       [&] { return make_owned_dir(dir, 0700, uid, gid) && write_owned_file(file, ledger_bytes, 0640, uid, gid); },
       refused_file_warning(file), ""},
      {"the ledger writable by others", false,
       [&] { return make_owned_dir(dir, 0700, uid, gid) && write_owned_file(file, ledger_bytes, 0602, uid, gid); },
       refused_file_warning(file), ""},
      {"a link to a private directory of the user's", false,
       [&] {
         return make_owned_dir(elsewhere, 0700, uid, gid) &&
                write_owned_file(elsewhere_file, ledger_bytes, 0600, uid, gid) &&
                symlink(elsewhere.c_str(), dir.c_str()) == 0 && (!root || lchown(dir.c_str(), uid, gid) == 0);
       },
       "", elsewhere_file},
      {"a directory readable by all, writable by the user alone", false,
       [&] { return make_owned_dir(dir, 0755, uid, gid) && write_owned_file(file, ledger_bytes, 0600, uid, gid); },
       "", file},
  };
  apple_->set_reply(replying(R"({"content":"served","tokens_in":1,"tokens_out":1})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_another_user && !root) continue;  // only root can make another user's files
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(elsewhere);
    ASSERT_TRUE(c.prepare());
    start_daemon({}, c.args);
    EXPECT_EQ(ask(chat("apple")), R"({"content":"served","tokens_in":1,"tokens_out":1})");
    stop_daemon();
    if (!c.warning.empty()) {
      EXPECT_NE(daemon_->stderr_text().find(c.warning), std::string::npos) << daemon_->stderr_text();
      for (const auto& path : {file, elsewhere_file}) {
        if (!std::filesystem::exists(path)) continue;
        EXPECT_TRUE(read_file_bytes(path) == ledger_bytes) << path << " was written";
      }
    } else {
      EXPECT_EQ(daemon_->stderr_text().find("Warning:"), std::string::npos) << daemon_->stderr_text();
      auto apple = e2e::ledger::find(read_file_bytes(c.counted_in), "apple");
      ASSERT_TRUE(apple) << c.counted_in;
      EXPECT_EQ(apple->requests, 1u);
    }
  }
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(elsewhere);
}

// The ledger's file replaced while the daemon serves: counting follows the
// path, into a replacement that passes the checks made at start-up; one that
// fails them, or no file at all, leaves the ledger off (nothing is created),
// until a good file appears there.
TEST_F(LedgerTest, LedgerReplacedWhileServingIsFollowedAtThePath) {
  const uid_t uid = e2e::daemon_uid();
  const gid_t gid = e2e::daemon_gid();
  const std::string file = home_.usage_file(), copy = home_.vaska_dir() + "/copy";
  // cp -p usage.dat copy && chmod MODE copy && mv copy usage.dat
  auto replace_with_copy = [&](mode_t mode) {
    const std::string bytes = read_file_bytes(file);
    ASSERT_TRUE(write_owned_file(copy, bytes, mode, uid, gid));
    ASSERT_EQ(rename(copy.c_str(), file.c_str()), 0);
  };
  auto apple_requests_at_path = [&] {
    auto apple = e2e::ledger::find(read_file_bytes(file), "apple");
    return apple ? apple->requests : 0;
  };
  auto count_reaches = [&](uint64_t n) { return e2e::wait_until([&] { return apple_requests_at_path() == n; }, 5s); };
  apple_->set_reply(replying(R"({"content":"a","tokens_in":2,"tokens_out":3})"));
  start_daemon();
  ASSERT_TRUE(ask(chat("apple")));
  ASSERT_TRUE(count_reaches(1));

  // A private copy renamed over the file is counted into from then on.
  replace_with_copy(0600);
  ASSERT_TRUE(ask(chat("apple")));
  EXPECT_TRUE(count_reaches(2)) << "counted into the replaced file";
  ASSERT_TRUE(ask(chat("apple")));
  EXPECT_TRUE(count_reaches(3));

  // A copy readable by others is refused like at start-up.
  replace_with_copy(0644);
  EXPECT_TRUE(daemon_->wait_for_stderr(refused_file_warning(file))) << daemon_->stderr_text();
  ASSERT_TRUE(ask(chat("apple")));
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);

  // Removed: nothing is created at the path.
  ASSERT_EQ(unlink(file.c_str()), 0);
  EXPECT_TRUE(daemon_->wait_for_stderr("[DEBUG] No usage ledger at " + file)) << daemon_->stderr_text();
  ASSERT_TRUE(ask(chat("apple")));
  EXPECT_FALSE(std::filesystem::exists(file));

  // A good file renamed in is taken up again, with what it holds.
  std::string fresh = e2e::ledger::empty_file();
  e2e::ledger::put_u32(fresh, 8, 1);
  e2e::ledger::put_record(fresh, 0, {"apple", 20, 30, 10, 100, 10, 10, 10});
  ASSERT_TRUE(write_owned_file(copy, fresh, 0600, uid, gid));
  ASSERT_EQ(rename(copy.c_str(), file.c_str()), 0);
  ASSERT_TRUE(ask(chat("apple")));
  EXPECT_TRUE(count_reaches(11)) << "the file renamed in is not counted into";
  auto apple = e2e::ledger::find(read_file_bytes(file), "apple");
  ASSERT_TRUE(apple);
  expect_counters(*apple, {"apple", 22, 33, 11});
  stop_daemon();
}

// A link or a special file at the ledger's path: nothing is written through
// it, the ledger stays off and the daemon serves on.
TEST_F(LedgerTest, LinkOrSpecialFileAtTheLedgerPathIsNeverWrittenThrough) {
  const uid_t uid = e2e::daemon_uid();
  const gid_t gid = e2e::daemon_gid();
  const std::string dir = home_.vaska_dir(), file = home_.usage_file();
  const std::string target = home_.path() + "/precious.txt", absent = home_.path() + "/absent.dat";
  const std::string precious = "the link's target";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string debug_line;
  };
  const Case cases[] = {
      {"a link to the user's file",
       [&] {
         std::ofstream(target) << precious;
         chown(target.c_str(), uid, gid);
         symlink(target.c_str(), file.c_str());
       },
       "usage_init: open"},
      {"a dangling link", [&] { symlink(absent.c_str(), file.c_str()); }, "usage_init: open"},
      {"a FIFO", [&] { mkfifo(file.c_str(), 0600); }, refused_file_warning(file)},
  };
  apple_->set_reply(replying(R"({"content":"served","tokens_in":1,"tokens_out":1})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir);
    std::filesystem::remove(target);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    c.prepare();
    lchown(dir.c_str(), uid, gid);
    lchown(file.c_str(), uid, gid);
    struct stat before{};
    ASSERT_EQ(lstat(file.c_str(), &before), 0);
    start_daemon();
    EXPECT_TRUE(daemon_->wait_for_stderr(c.debug_line)) << daemon_->stderr_text();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(ask(chat("apple")), R"({"content":"served","tokens_in":1,"tokens_out":1})");
    stop_daemon();
    struct stat after{};
    ASSERT_EQ(lstat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT) << "the path was replaced";
    EXPECT_FALSE(std::filesystem::exists(absent)) << "a dangling link's target was created";
    if (std::filesystem::exists(target)) {
      std::ifstream in(target);
      EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == precious) << "written through the link";
    }
  }

  // With the path free again, a new ledger is a regular file of mode 0600.
  std::filesystem::remove_all(dir);
  start_daemon();
  stop_daemon();
  struct stat st{};
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(e2e::ledger::read_file(file) == e2e::ledger::empty_file());
}

}  // namespace
