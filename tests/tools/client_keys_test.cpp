// divavo-client's keys file, run as a program: --set-key, --list-keys and
// --remove-key, the file's mode, concurrent changes, what the file may hold
// and be, and the order in which a chat finds its key (checked at a fake
// provider behind the real daemon).
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "fake_providers.h"
#include "harness.h"
#include "tool_runner.h"

namespace {

using namespace std::chrono_literals;
using tools_test::run_tool;
using tools_test::tool_run;

std::string describe(const tool_run& r) {
  return "status " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

class ClientKeysTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(home_.ok()); }

  tool_run client(std::vector<std::string> args, std::string input = {}, std::vector<std::string> extra_env = {}) const {
    std::vector<std::string> env{"HOME=" + home_.path(), "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return run_tool({e2e::reachable_copy(DIVAVO_CLIENT_BINARY), std::move(args), env, std::move(input)});
  }

  std::string keys_path() const { return home_.path() + "/.config/divavo/keys.json"; }

  std::string keys_text() const {
    std::ifstream in(keys_path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  e2e::TempHome home_;
};

TEST_F(ClientKeysTest, SetListAndRemoveKeepTheFilePrivateAndTheKeysUnprinted) {
  tool_run r = client({"--set-key", "openai"}, "  sk-first-key \n");
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, "divavo-client: stored the key for openai in " + keys_path() + "\n");
  struct stat st {};
  ASSERT_EQ(stat(keys_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, e2e::daemon_uid());
  ASSERT_EQ(stat((home_.path() + "/.config/divavo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_EQ(client({"--set-key", "ollama"}, "local-key").status, 0);
  ASSERT_EQ(client({"--set-key", "openai"}, "sk-second-key").status, 0);  // replaces
  EXPECT_NE(keys_text().find("\"sk-second-key\""), std::string::npos) << keys_text();
  EXPECT_EQ(keys_text().find("sk-first-key"), std::string::npos) << keys_text();

  r = client({"--list-keys"}, "", {"GROQ_API_KEY=gsk-env"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, "groq         $GROQ_API_KEY\nollama       " + keys_path() + "\nopenai       " + keys_path() + "\n");
  for (const char* key : {"gsk-env", "local-key", "sk-second-key"}) {
    EXPECT_EQ(r.out.find(key), std::string::npos) << "a key was printed: " << r.out;
  }

  r = client({"--remove-key", "openai"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(keys_text().find("openai"), std::string::npos) << keys_text();
  EXPECT_EQ(client({"--list-keys"}).out, "ollama       " + keys_path() + "\n");

  const struct {
    std::vector<std::string> args;
    std::string input;
    std::string err_start;
  } refusals[] = {
      {{"--remove-key", "openai"}, "", "divavo-client: no key for 'openai' in "},
      {{"--set-key", "nosuch"}, "k", "divavo-client: unknown provider 'nosuch'; known: riradud, apple, vaska, "},
      {{"--set-key", "groq"}, "\n\n", "divavo-client: no key on standard input"},
      {{"--set-key", "groq"}, "two\nlines", "divavo-client: the key is more than one line"},
      {{"--set-key", "groq", "-p", "openai"}, "k", "divavo-client: --set-key, --remove-key and --list-keys take no"},
      {{"--set-key", "groq", "--list-keys"}, "k", "divavo-client: --set-key, --remove-key and --list-keys exclude"},
  };
  for (const auto& c : refusals) {
    r = client(c.args, c.input);
    EXPECT_EQ(r.status, 2) << c.args[0] << "\n" << describe(r);
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << describe(r);
  }

  // A file others can read is refused by every command, with the fix.
  ASSERT_EQ(chmod(keys_path().c_str(), 0644), 0);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--list-keys"}, {"--set-key", "groq"}, {"--remove-key", "ollama"}}) {
    r = client(args, "k");
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_NE(r.err.find("chmod 600 " + keys_path()), std::string::npos) << describe(r);
  }
}

// A signal that ends the key prompt (Ctrl-C typed, or one sent) puts the
// terminal back as it was: echo on again.
TEST_F(ClientKeysTest, ASignalAtTheKeyPromptTurnsEchoBackOn) {
  const struct {
    const char* label;
    int signo;
    bool typed;  // Ctrl-C on the terminal rather than kill()
  } cases[] = {
      {"Ctrl-C", SIGINT, true},
      {"SIGTERM", SIGTERM, false},
      {"SIGHUP", SIGHUP, false},
  };
  const std::string binary = e2e::reachable_copy(DIVAVO_CLIENT_BINARY);
  const std::string home = "HOME=" + home_.path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (e2e::running_as_root() &&
          (setgroups(0, nullptr) != 0 || setgid(e2e::daemon_gid()) != 0 || setuid(e2e::daemon_uid()) != 0)) {
        _exit(126);
      }
      const char* env[] = {home.c_str(), "PATH=/usr/bin:/bin", nullptr};
      execle(binary.c_str(), "divavo-client", "--set-key", "openai", nullptr, env);
      _exit(127);
    }
    // Waits for the prompt, then for echo to be off.
    std::string shown;
    termios mode{};
    const bool prompted = e2e::wait_until(
        [&] {
          char buf[256];
          pollfd p{terminal, POLLIN, 0};
          if (poll(&p, 1, 0) == 1) {
            ssize_t n = read(terminal, buf, sizeof buf);
            if (n > 0) shown.append(buf, static_cast<size_t>(n));
          }
          return shown.find("API key (not shown): ") != std::string::npos && tcgetattr(terminal, &mode) == 0 &&
                 (mode.c_lflag & ECHO) == 0;
        },
        5s);
    EXPECT_TRUE(prompted) << shown;
    if (c.typed) {
      ASSERT_EQ(write(terminal, "\x03", 1), 1);
    } else {
      kill(pid, c.signo);
    }
    int status = 0;
    const bool ended = e2e::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5s);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << "divavo-client did not end on the signal";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signo) << "status " << status;
    ASSERT_EQ(tcgetattr(terminal, &mode), 0);
    EXPECT_NE(mode.c_lflag & ECHO, 0u) << "echo stayed off";
    close(terminal);
  }
  EXPECT_EQ(access(keys_path().c_str(), F_OK), -1) << "an interrupted prompt stored a key";
}

TEST_F(ClientKeysTest, ConcurrentSetKeysOfDifferentProvidersKeepBothKeys) {
  // Each round starts two --set-key at once on a fresh file; without turns,
  // the later write drops the key the other one stored.
  constexpr int k_rounds = 20;
  const std::string binary = e2e::reachable_copy(DIVAVO_CLIENT_BINARY);
  const std::vector<std::string> env{"HOME=" + home_.path(), "PATH=/usr/bin:/bin"};
  for (int round = 0; round < k_rounds; ++round) {
    unlink(keys_path().c_str());
    const std::string suffix = std::to_string(round);
    tool_run groq;
    std::thread other([&] { groq = run_tool({binary, {"--set-key", "groq"}, env, "gsk-" + suffix}); });
    tool_run openai = run_tool({binary, {"--set-key", "openai"}, env, "sk-" + suffix});
    other.join();
    ASSERT_EQ(openai.status, 0) << describe(openai);
    ASSERT_EQ(groq.status, 0) << describe(groq);
    tool_run listed = client({"--list-keys"});
    ASSERT_EQ(listed.out, "groq         " + keys_path() + "\nopenai       " + keys_path() + "\n")
        << "round " << round << "\n" << describe(listed) << keys_text();
  }
}

TEST_F(ClientKeysTest, KeysOverTheLimitAreRefusedAndTheFileStaysUsable) {
  ASSERT_EQ(client({"--set-key", "openai"}, "sk-kept").status, 0);
  const struct {
    size_t length;
    int status;
  } cases[] = {{16 * 1024, 0}, {16 * 1024 + 1, 2}, {2 * 1024 * 1024, 2}};
  for (const auto& c : cases) {
    tool_run r = client({"--set-key", "groq"}, std::string(c.length, 'k') + "\n");
    EXPECT_EQ(r.status, c.status) << c.length << "\n" << r.err.substr(0, 300);
    if (c.status != 0) {
      EXPECT_EQ(r.err, "divavo-client: the key is longer than 16 KiB\n") << c.length;
    }
  }
  // Every command still takes the file, and the refused keys never got in.
  tool_run r = client({"--list-keys"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, "groq         " + keys_path() + "\nopenai       " + keys_path() + "\n");
  EXPECT_LT(keys_text().size(), 17u * 1024);
  EXPECT_EQ(client({"--remove-key", "groq"}).status, 0);
  EXPECT_EQ(client({"--set-key", "mistral"}, "m").status, 0);
}

TEST_F(ClientKeysTest, AFifoInPlaceOfTheKeysFileIsRefusedWithoutWaiting) {
  ASSERT_EQ(client({"--set-key", "openai"}, "sk").status, 0);
  ASSERT_EQ(unlink(keys_path().c_str()), 0);
  ASSERT_EQ(mkfifo(keys_path().c_str(), 0600), 0);
  ASSERT_EQ(chown(keys_path().c_str(), e2e::daemon_uid(), e2e::daemon_gid()), 0);
  const std::string binary = e2e::reachable_copy(DIVAVO_CLIENT_BINARY);
  const std::vector<std::string> env{"HOME=" + home_.path(), "PATH=/usr/bin:/bin"};
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--list-keys"}, {"--set-key", "groq"}, {"--remove-key", "openai"}, {"-p", "openai", "q"}}) {
    tool_run r = run_tool({binary, args, env, "k"}, e2e::ms(10000));
    EXPECT_EQ(r.status, 2) << args[0] << "\n" << describe(r);
    EXPECT_EQ(r.err, "divavo-client: " + keys_path() + " is not a regular file\n") << args[0];
  }
}

TEST_F(ClientKeysTest, ChatKeyComesFromTokenEnvThenTheCustomaryVariableThenTheFile) {
  if (!e2e::enter_test_network()) GTEST_SKIP() << "needs root for a private network namespace";
  e2e::TestCa ca;
  ASSERT_TRUE(ca.ok());
  e2e::FakeProviders fakes(ca);
  ASSERT_TRUE(fakes.start());
  e2e::Daemon daemon(home_, {"--debug"}, {"SSL_CERT_FILE=" + ca.ca_pem()});
  ASSERT_TRUE(daemon.wait_ready()) << daemon.stderr_text();
  ASSERT_EQ(client({"--set-key", "openai"}, "sk-file").status, 0);

  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* bearer;
  } cases[] = {
      {{"--token-env", "WORK", "-p", "openai", "q"}, {"WORK=sk-named", "OPENAI_API_KEY=sk-env"}, "Bearer sk-named"},
      {{"-p", "openai", "q"}, {"OPENAI_API_KEY=sk-env"}, "Bearer sk-env"},
      {{"-p", "openai", "q"}, {"OPENAI_API_KEY="}, "Bearer sk-file"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fakes.reset());
    tool_run r = client(c.args, "", c.env);
    EXPECT_EQ(r.status, 0) << describe(r);
    std::vector<e2e::RecordedRequest> seen = fakes.requests();
    ASSERT_EQ(seen.size(), 1u) << c.bearer;
    EXPECT_EQ(seen[0].header("authorization").value_or("(none)"), c.bearer);
  }

  // An exposed file stops a chat that needs it before anything is sent, but
  // not one whose key comes from the environment.
  ASSERT_TRUE(fakes.reset());
  ASSERT_EQ(chmod(keys_path().c_str(), 0640), 0);
  tool_run r = client({"-p", "openai", "q"});
  EXPECT_EQ(r.status, 2) << describe(r);
  EXPECT_NE(r.err.find("chmod 600 " + keys_path()), std::string::npos) << describe(r);
  EXPECT_TRUE(fakes.requests().empty());
  r = client({"-p", "openai", "q"}, "", {"OPENAI_API_KEY=sk-env"});
  EXPECT_EQ(r.status, 0) << describe(r);
  // Nor a chat with a local server, which needs no key: it goes on with a warning.
  ASSERT_TRUE(fakes.reset());
  r = client({"-p", "ollama", "q"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, "echo q\n");
  EXPECT_EQ(r.err.rfind("divavo-client: warning: " + keys_path() + " may be read or changed by other users", 0), 0u)
      << describe(r);
  std::vector<e2e::RecordedRequest> seen = fakes.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].port, 11434);
  EXPECT_FALSE(seen[0].header("authorization"));
}

}  // namespace
