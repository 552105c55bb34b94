// End-to-end tests of the daemon's spine: start-up and refusal, the socket
// and its modes, stop signals, detaching, the frame reader, the built-in
// model list of "vaska", requests closed without a reply, and the peer check.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "harness.h"
#include "ledger_file.h"

namespace {

using namespace std::chrono_literals;
using e2e::Client;
using e2e::Daemon;
using e2e::LaunchOptions;
using e2e::Reply;
using e2e::TempHome;

constexpr std::string_view k_list_request = R"({"provider":"vaska","list_models":true})";
constexpr std::string_view k_vaska_models = R"({"models":["zai-glm-4.7"]})";
const std::string k_vaska_models_frame =
    std::string("\x00\x00\x00\x1A", 4) + std::string(k_vaska_models);
constexpr uint32_t k_max_request_len = 10485760;
constexpr uint32_t k_max_batch_len = 64u << 20;  // an embeddings request's

bool directory_is_empty(const std::string& dir) {
  std::error_code ec;
  return std::filesystem::is_empty(dir, ec) && !ec;
}

bool path_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string read_link(const std::string& path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  return ec ? std::string() : target.string();
}

std::string proc_status_field(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) {
      std::string value = line.substr(name.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  return {};
}

// A daemon in the foreground for a fresh HOME, ready to serve.
class SpineTest : public ::testing::Test {
 protected:
  Daemon& start(std::vector<std::string> args = {"--debug"}) {
    daemon_ = std::make_unique<Daemon>(home_, std::move(args));
    EXPECT_TRUE(daemon_->wait_ready()) << daemon_->stderr_text();
    return *daemon_;
  }

  // A clean stop at the end of every test: exit 0 and no sanitizer report
  // (leaks are reported only at exit).
  void TearDown() override {
    if (!daemon_ || daemon_->exited()) return;
    EXPECT_EQ(daemon_->stop(), 0);
    EXPECT_FALSE(daemon_->has_sanitizer_report()) << daemon_->stderr_text();
  }

  // One request on a new connection, read to its end.
  Reply exchange(std::string_view payload) {
    Client c(home_);
    EXPECT_TRUE(c.connected()) << "connect errno " << c.connect_errno();
    EXPECT_TRUE(c.send_frame(payload));
    return c.read_reply(10s);
  }

  void expect_vaska_model_list(const Reply& r) {
    ASSERT_EQ(r.kind, Reply::Kind::reply) << e2e::kind_name(r.kind);
    EXPECT_EQ(r.raw, k_vaska_models_frame);
    EXPECT_TRUE(r.closed_after);
  }

  TempHome home_;
  std::unique_ptr<Daemon> daemon_;
};

// ---------------------------------------------------------------------------
// Start-up refusals

TEST(SpineStartup, RootIsRefusedWhateverTheFlags) {
  if (!e2e::running_as_root()) GTEST_SKIP() << "needs root to start the daemon as root";
  const std::vector<std::vector<std::string>> arg_sets = {
      {}, {"--debug"}, {"--log"}, {"-d", "-g"}, {"--bogus"}, {"--debug", "--no-such", "-x", "word"},
  };
  for (const auto& args : arg_sets) {
    TempHome home;
    ASSERT_TRUE(home.ok());
    LaunchOptions o;
    o.args = args;
    o.home = home.path();
    o.as_root = true;
    e2e::ExitResult r = e2e::run_to_exit(o);
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.stderr_text, "Error: vaskad should not be run as root.\n");
    EXPECT_TRUE(directory_is_empty(home.path())) << "the refused daemon created files";
  }
}

// Help and version only print: exit 0, nothing created, nothing detached,
// whatever flags come with them and whoever runs them (root included, since
// they start nothing).
TEST(SpineStartup, HelpAndVersionPrintAndStartNothing) {
  const std::string version = "divavo " DIVAVO_VERSION "\n";
  struct Case {
    std::vector<std::string> args;
    bool help;  // else the version
  };
  const Case cases[] = {
      {{"--help"}, true},         {{"-h"}, true},          {{"--debug", "--help", "--bogus"}, true},
      {{"--version"}, false},     {{"-V"}, false},         {{"--log", "-V"}, false},
  };
  for (const bool as_root : {false, true}) {
    if (as_root && !e2e::running_as_root()) continue;
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.args) + (as_root ? " as root" : ""));
      TempHome home;
      ASSERT_TRUE(home.ok());
      LaunchOptions o;
      o.args = c.args;
      o.home = home.path();
      o.as_root = as_root;
      e2e::ExitResult r = e2e::run_to_exit(o);
      EXPECT_EQ(r.status, 0);
      if (c.help) {
        EXPECT_EQ(r.stdout_text.rfind("Usage: divavo [-d|--debug] [-g|--log]\n", 0), 0u) << r.stdout_text;
        for (const char* option : {"--debug", "--log", "--help", "--version"})
          EXPECT_NE(r.stdout_text.find(option), std::string::npos) << option;
      } else {
        EXPECT_EQ(r.stdout_text, version);
      }
      // getopt_long's own diagnostic for an unknown option is all there is
      // (none as root, where options are read without diagnostics).
      const bool bogus = std::find(c.args.begin(), c.args.end(), "--bogus") != c.args.end();
      if (bogus && !as_root) {
        EXPECT_NE(r.stderr_text.find("unrecognized option '--bogus'"), std::string::npos) << r.stderr_text;
      } else {
        EXPECT_EQ(r.stderr_text, "");
      }
      EXPECT_TRUE(directory_is_empty(home.path())) << "started something";
    }
  }
}

TEST(SpineStartup, MissingHomeIsRefused) {
  // Detached and foreground alike: the check comes before detaching.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--debug"}, {"--log"}}) {
    TempHome cwd;  // where the daemon starts; it must stay empty
    ASSERT_TRUE(cwd.ok());
    LaunchOptions o;
    o.args = args;
    o.cwd = cwd.path();
    e2e::ExitResult r = e2e::run_to_exit(o);
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.stderr_text, "Error: HOME environment variable not set\n");
    EXPECT_TRUE(directory_is_empty(cwd.path()));
  }
}

TEST(SpineStartup, SocketPathOf107BytesIsServed) {
  TempHome home = TempHome::with_socket_path_length(107);
  ASSERT_TRUE(home.ok());
  ASSERT_EQ(home.socket_path().size(), 107u);
  Daemon d(home);
  ASSERT_TRUE(d.wait_ready()) << d.stderr_text();
  EXPECT_EQ(e2e::request(home, k_list_request), std::string(k_vaska_models));
  EXPECT_EQ(d.stop(), 0);
  EXPECT_FALSE(d.has_sanitizer_report()) << d.stderr_text();
}

TEST(SpineStartup, SocketPathOf108BytesIsRefused) {
  TempHome home = TempHome::with_socket_path_length(108);
  ASSERT_TRUE(home.ok());
  ASSERT_EQ(home.socket_path().size(), 108u);
  LaunchOptions o;
  o.args = {"--debug"};
  o.home = home.path();
  e2e::ExitResult r = e2e::run_to_exit(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.stderr_text.find("Error: socket path too long: " + home.socket_path() + "\n"),
            std::string::npos)
      << r.stderr_text;
  EXPECT_FALSE(path_exists(home.socket_path()));
}

TEST(SpineStartup, HomeTooLongForItsPathsIsRefusedBeforeAnythingIsCreated) {
  const std::string k_ledger = "/.vaska/usage.dat";
  struct Case {
    const char* what;
    size_t home_len;
  };
  const Case cases[] = {
      {"only the ledger path is cut", 4096 - k_ledger.size()},
      {"every path is cut", 4090},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home = TempHome::with_socket_path_length(c.home_len + std::string("/.vaska.sock").size());
    ASSERT_TRUE(home.ok());
    ASSERT_EQ(home.path().size(), c.home_len);
    LaunchOptions o;
    o.args = {"--debug"};
    o.home = home.path();
    e2e::ExitResult r = e2e::run_to_exit(o);
    EXPECT_EQ(r.status, 1) << r.stderr_text;
    EXPECT_NE(r.stderr_text.find("Error: path too long: " + home.path() + "/.vaska"), std::string::npos)
        << r.stderr_text.substr(0, 200);
    EXPECT_TRUE(directory_is_empty(home.path())) << "the refused daemon created files";
  }
}

// ---------------------------------------------------------------------------
// The socket file

TEST_F(SpineTest, StaleSocketFileIsReplacedSilently) {
  ASSERT_TRUE(e2e::make_dead_socket_file(home_.socket_path(), e2e::daemon_uid()));
  Daemon& d = start();
  expect_vaska_model_list(exchange(k_list_request));
  EXPECT_EQ(d.stderr_text().find("unlink"), std::string::npos) << d.stderr_text();
}

// A daemon that answers on the socket keeps it: a second one for the same
// HOME refuses before detaching, so the command typed fails, and before it
// opens the ledger the first one counts into.
TEST_F(SpineTest, SecondDaemonForTheSameHomeIsRefused) {
  Daemon& first = start();
  const std::string ledger_before = e2e::ledger::read_file(home_.usage_file()).value_or("");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--debug"}, {"--log"}, {}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    LaunchOptions o;
    o.args = args;
    o.home = home_.path();
    e2e::ExitResult r = e2e::run_to_exit(o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.stderr_text, "Error: divavo is already running (" + home_.socket_path() + ")\n");
    Client c(home_);
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.peer_pid(), first.pid());
    ASSERT_TRUE(c.send_frame(k_list_request));
    expect_vaska_model_list(c.read_reply());
  }
  EXPECT_TRUE(e2e::ledger::read_file(home_.usage_file()).value_or("") == ledger_before);
}

// With the socket file gone (removed by hand), nothing answers at the path
// and a second daemon starts; the first, stopped, leaves the second's socket.
TEST_F(SpineTest, StoppingTheEarlierDaemonLeavesTheSocketOfALaterOne) {
  Daemon& first = start();
  ASSERT_EQ(unlink(home_.socket_path().c_str()), 0);
  Daemon second(home_);
  ASSERT_TRUE(second.wait_ready()) << second.stderr_text();
  EXPECT_EQ(first.stop(), 0) << first.stderr_text();

  ASSERT_TRUE(path_exists(home_.socket_path())) << "the first daemon removed the second one's socket";
  Client c(home_);
  ASSERT_TRUE(c.connected()) << "connect errno " << c.connect_errno();
  EXPECT_EQ(c.peer_pid(), second.pid());
  ASSERT_TRUE(c.send_frame(k_list_request));
  expect_vaska_model_list(c.read_reply());

  // Its own socket is still removed at its own stop.
  EXPECT_EQ(second.stop(), 0) << second.stderr_text();
  EXPECT_FALSE(second.has_sanitizer_report()) << second.stderr_text();
  EXPECT_FALSE(path_exists(home_.socket_path()));
}

TEST_F(SpineTest, SocketIsOwnerOnlyEvenUnderAPermissiveUmask) {
  // The daemon inherits the test's umask; 0 would leave a bound socket 0777.
  mode_t old = umask(0);
  start();
  umask(old);
  struct stat st;
  ASSERT_EQ(lstat(home_.socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, e2e::daemon_uid());
  ASSERT_EQ(lstat(home_.vaska_dir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// ---------------------------------------------------------------------------
// Stopping

class SpineStopSignal : public SpineTest, public ::testing::WithParamInterface<int> {};

TEST_P(SpineStopSignal, OpenClientsGetNoReplyAndTheSocketIsRemoved) {
  e2e::FakeCompanion companion(home_.mlx_socket_path());
  ASSERT_TRUE(companion.ok());
  e2e::CompanionReply silent;
  silent.never_reply = true;
  companion.set_reply(silent);
  Daemon& d = start();

  Client idle(home_);
  Client mid_frame(home_);
  ASSERT_TRUE(mid_frame.send_raw(e2e::frame(k_list_request).substr(0, 10)));
  Client relaying(home_);
  ASSERT_TRUE(relaying.send_frame(R"({"provider":"riradud","messages":[]})"));
  ASSERT_EQ(companion.wait_for_requests(1, 10s).size(), 1u) << d.stderr_text();

  EXPECT_EQ(d.stop(GetParam()), 0) << d.stderr_text();
  EXPECT_FALSE(d.has_sanitizer_report()) << d.stderr_text();
  EXPECT_TRUE(idle.read_closed());
  EXPECT_TRUE(mid_frame.read_closed());
  EXPECT_TRUE(relaying.read_closed());
  EXPECT_FALSE(path_exists(home_.socket_path()));
  EXPECT_TRUE(companion.wait_closed_by_daemon(1, 5s));
  EXPECT_NE(d.stderr_text().find("divavo: shutting down...\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, SpineStopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

// Children reparented to this process while it is a subreaper, by pid.
void reap_children(std::map<pid_t, int>* statuses) {
  int status;
  pid_t p;
  while ((p = waitpid(-1, &status, WNOHANG)) > 0) (*statuses)[p] = status;
}

TEST(SpineStartup, DetachedStartLeavesAServingDaemon) {
  TempHome home;
  ASSERT_TRUE(home.ok());
  // The detached daemon is reparented to us, so its exit status can be read.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct SubreaperOff {
    ~SubreaperOff() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } subreaper_off;

  Daemon launcher(home, {});
  ASSERT_EQ(launcher.wait_exit(10s), 0) << launcher.stderr_text();
  ASSERT_TRUE(launcher.wait_ready(10s));

  Client c(home);
  ASSERT_TRUE(c.connected());
  const pid_t pid = c.peer_pid();
  ASSERT_GT(pid, 0);
  // Ends the daemon by its pid should an assertion below fail.
  std::map<pid_t, int> reaped;
  struct KillOnExit {
    pid_t pid;
    std::map<pid_t, int>* reaped;
    ~KillOnExit() {
      if (reaped->count(pid)) return;
      kill(pid, SIGKILL);
      int status;
      waitpid(pid, &status, 0);
    }
  } guard{pid, &reaped};

  ASSERT_NE(pid, launcher.pid());
  // Our own copy of the binary: the pid cannot belong to anything else.
  ASSERT_EQ(read_link("/proc/" + std::to_string(pid) + "/exe"), e2e::daemon_binary());
  EXPECT_EQ(read_link("/proc/" + std::to_string(pid) + "/cwd"), "/");
  EXPECT_EQ(proc_status_field(pid, "Umask"), "0000");
  for (int fd : {0, 1, 2})
    EXPECT_EQ(read_link("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)), "/dev/null");
  EXPECT_NE(getsid(pid), getsid(0));

  ASSERT_TRUE(c.send_frame(k_list_request));
  Reply r = c.read_reply();
  EXPECT_EQ(r.raw, k_vaska_models_frame);

  // The ledger's descriptor survives the detaching: chats are counted, and
  // the descriptors opened after it (the stop wake-up among them) stay the
  // daemon's own, so every later client is served.
  e2e::FakeCompanion mlx(home.mlx_socket_path());
  ASSERT_TRUE(mlx.ok());
  const std::string relay_reply = R"({"content":"hi","tokens_in":2,"tokens_out":3})";
  mlx.set_reply(e2e::replying(relay_reply));
  constexpr int k_chats = 4;
  for (int i = 0; i < k_chats; ++i) {
    Client chat(home);
    ASSERT_TRUE(chat.send_frame(R"({"provider":"riradud","messages":[{"role":"user","content":"x"}]})"));
    EXPECT_EQ(chat.read_reply().raw, e2e::frame(relay_reply)) << "chat " << i;
  }
  const std::string ledger = e2e::ledger::read_file(home.usage_file()).value_or("");
  ASSERT_EQ(e2e::ledger::provider_count(ledger), 1u);
  const e2e::ledger::Record counted = e2e::ledger::record_at(ledger, 0);
  EXPECT_EQ(counted.name, "riradud");
  EXPECT_EQ(counted.requests, uint64_t{k_chats});
  EXPECT_EQ(counted.tokens_out, uint64_t{3 * k_chats});

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        reap_children(&reaped);
        return reaped.count(pid) > 0;
      },
      10s));
  ASSERT_EQ(reaped.count(pid), 1u);
  EXPECT_TRUE(WIFEXITED(reaped[pid]) && WEXITSTATUS(reaped[pid]) == 0) << reaped[pid];
  EXPECT_FALSE(path_exists(home.socket_path()));
  // The intermediate process of the double fork exited 0 as well.
  size_t intermediates = 0;
  for (const auto& [p, status] : reaped) {
    if (p == pid) continue;
    ++intermediates;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p;
  }
  EXPECT_EQ(intermediates, 1u);
}

// ---------------------------------------------------------------------------
// The frame reader

TEST_F(SpineTest, FrameArrivingByteByByteIsAssembled) {
  start();
  Client c(home_);
  ASSERT_TRUE(c.send_frame_bytewise(k_list_request));
  expect_vaska_model_list(c.read_reply());
}

TEST_F(SpineTest, LargestRequestIsAcceptedAndOneByteMoreIsRefused) {
  Daemon& d = start();
  const std::string head = R"({"provider":"vaska","list_models":true,"pad":")";
  const std::string tail = R"("})";
  std::string largest = head + std::string(k_max_request_len - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(largest.size(), k_max_request_len);
  expect_vaska_model_list(exchange(largest));

  const size_t stderr_before = d.stderr_text().size();
  // One byte more is read (an embeddings batch may be larger), then closed.
  std::string over_text = largest;
  over_text.insert(head.size(), "x");
  EXPECT_EQ(exchange(over_text).kind, Reply::Kind::closed_without_reply);
  // A frame larger than any batch is refused on its length alone.
  Client over(home_);
  ASSERT_TRUE(over.send_raw(e2e::frame_with_length(k_max_batch_len + 1, "")));
  EXPECT_TRUE(over.read_closed());
  // A refused frame leaves no diagnostic beyond the teardown's own debug line.
  EXPECT_EQ(d.stderr_text().substr(stderr_before).find("[ERR]"), std::string::npos);
}

TEST_F(SpineTest, ZeroLengthFrameIsNeverAnswered) {
  start();
  Client c(home_);
  ASSERT_TRUE(c.send_raw(e2e::frame("")));
  EXPECT_TRUE(c.stays_silent(500ms));
  // The next input, whatever it is, ends the connection without a reply.
  ASSERT_TRUE(c.send_raw(e2e::frame(k_list_request)));
  EXPECT_TRUE(c.read_closed());

  Client together(home_);
  ASSERT_TRUE(together.send_raw(e2e::frame("") + e2e::frame(k_list_request)));
  EXPECT_TRUE(together.read_closed());
}

TEST_F(SpineTest, TwoFramesInOneWriteAreAnsweredOnce) {
  start();
  Client c(home_);
  ASSERT_TRUE(c.send_raw(e2e::frame(k_list_request) + e2e::frame(k_list_request)));
  expect_vaska_model_list(c.read_reply());
}

TEST_F(SpineTest, HangUpMidFrameTearsDownAndLeaksNothing) {
  Daemon& d = start();
  // Settle the lazily opened descriptors (syslog, resolver) with one request first.
  expect_vaska_model_list(exchange(k_list_request));
  const int fds_before = e2e::count_open_fds(d.pid());
  ASSERT_GT(fds_before, 0);

  const std::string whole = e2e::frame(k_list_request);
  for (size_t cut : {size_t{2}, size_t{4}, whole.size() / 2, whole.size() - 1}) {
    Client c(home_);
    ASSERT_TRUE(c.send_raw(whole.substr(0, cut)));
    c.close();
  }
  EXPECT_TRUE(e2e::wait_until([&] { return e2e::count_open_fds(d.pid()) == fds_before; }, 5s))
      << "open descriptors: " << e2e::count_open_fds(d.pid()) << " before: " << fds_before;
  expect_vaska_model_list(exchange(k_list_request));
}

// With the descriptor table full, accept fails with EMFILE while the listener
// stays readable: the loop must rest, and the clients queued meanwhile must be
// served once descriptors free up.
TEST_F(SpineTest, FullDescriptorTableLeavesTheLoopIdleAndQueuedClientsAreServed) {
  constexpr int k_limit = 64;
  LaunchOptions o;
  o.args = {"--debug"};
  o.home = home_.path();
  o.open_files_limit = k_limit;
  daemon_ = std::make_unique<Daemon>(o);
  Daemon& d = *daemon_;
  ASSERT_TRUE(d.wait_ready()) << d.stderr_text();
  expect_vaska_model_list(exchange(k_list_request));  // settles lazily opened descriptors
  const int baseline = e2e::count_open_fds(d.pid());
  ASSERT_GT(baseline, 0);
  ASSERT_LT(baseline, k_limit - 4);

  // More clients than free descriptors: the rest wait in the listen backlog.
  std::vector<std::unique_ptr<Client>> holders;
  for (int i = 0; i < k_limit - baseline + 16; ++i) {
    holders.push_back(std::make_unique<Client>(home_));
    ASSERT_TRUE(holders.back()->connected()) << i;
  }
  // Numbers are handed out lowest first, so a full table holds exactly the limit.
  EXPECT_TRUE(e2e::wait_until([&] { return e2e::count_open_fds(d.pid()) == k_limit; }, 5s))
      << e2e::count_open_fds(d.pid());
  Client queued(home_);
  ASSERT_TRUE(queued.connected());
  ASSERT_TRUE(queued.send_frame(k_list_request));

  std::this_thread::sleep_for(300ms);
  const long cpu_before = e2e::cpu_time_ms(d.pid());
  std::this_thread::sleep_for(1500ms);
  const long cpu_used = e2e::cpu_time_ms(d.pid()) - cpu_before;
  EXPECT_LT(cpu_used, 200) << "the loop spins while the table is full";

  holders.clear();
  expect_vaska_model_list(queued.read_reply(10s));
  expect_vaska_model_list(exchange(k_list_request));
  EXPECT_TRUE(e2e::wait_until([&] { return e2e::count_open_fds(d.pid()) == baseline; }, 5s))
      << e2e::count_open_fds(d.pid()) << " open, baseline " << baseline;
}

// ---------------------------------------------------------------------------
// Requests: the built-in list and the ones closed without a reply

TEST_F(SpineTest, VaskaModelListIsBuiltInWhateverElseTheRequestSays) {
  start();
  const char* requests[] = {
      R"({"provider":"vaska","list_models":true})",
      R"({"list_models":true})",                                   // provider defaults to vaska
      R"({"provider":42,"list_models":true})",                     // not a string: vaska
      R"({"provider":null,"list_models":"no"})",                   // any non-empty string is true
      R"({"provider":"vaska","list_models":1,"command":"x"})",     // list wins over command
      R"({"provider":"vaska","list_models":true,"token":"t"} trailing bytes)",
  };
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    expect_vaska_model_list(exchange(request));
  }
}

TEST_F(SpineTest, MalformedRequestsAndUnknownProvidersAreClosedWithoutReply) {
  Daemon& d = start();
  std::string deep = R"({"provider":"vaska","list_models":true,"n":)";
  deep += std::string(40, '[') + std::string(40, ']') + "}";
  const std::string requests[] = {
      R"({"provider":"nope","list_models":true})",
      R"({"provider":"Vaska","list_models":true})",
      R"({"provider":"VASKA","list_models":true})",
      R"({"provider":"vaska ","list_models":true})",
      R"({"provider":"","list_models":true})",
      R"({"provider":"xai","list_models":true})",
      R"({"provider":"vaska","list_models":true)",  // incomplete
      "not json",
      "null",
      R"([{"provider":"vaska","list_models":true}])",
      "42",
      R"("vaska")",
      "true",
      deep,  // deeper than the parser's nesting limit
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request);
    Client c(home_);
    ASSERT_TRUE(c.send_frame(request));
    Reply r = c.read_reply(5s);
    EXPECT_EQ(r.kind, Reply::Kind::closed_without_reply) << e2e::kind_name(r.kind) << " " << r.raw;
  }
  EXPECT_TRUE(d.wait_for_stderr("[ERR] Unknown provider: 'nope'\n"));
  EXPECT_TRUE(d.wait_for_stderr("[ERR] Unknown provider: 'vaska '\n"));
  EXPECT_TRUE(d.wait_for_stderr("[ERR] JSON parse error: nesting too deep (more than 32 levels)\n"));
  // Still serving after all of them.
  expect_vaska_model_list(exchange(k_list_request));
}

TEST_F(SpineTest, TokenNeverAppearsInDebugOutput) {
  Daemon& d = start();
  const std::string secret = "sk-e2e-secret-4711";
  const std::string requests[] = {
      R"({"provider":"vaska","list_models":true,"token":")" + secret + R"("})",
      R"({"token":")" + secret + R"(","provider":"nope"})",
      R"({"provider":"riradud","token":")" + secret + R"(","messages":[]})",  // no companion
  };
  for (const auto& request : requests) {
    Client c(home_);
    ASSERT_TRUE(c.send_frame(request));
    c.read_reply(5s);
  }
  ASSERT_TRUE(d.wait_for_stderr("[ERR] Unknown provider: 'nope'"));
  const std::string err = d.stderr_text();
  EXPECT_NE(err.find("[DEBUG INCOMING JSON"), std::string::npos) << "debug dumps expected";
  EXPECT_EQ(err.find(secret), std::string::npos) << err;
}

// ---------------------------------------------------------------------------
// The peer check

TEST_F(SpineTest, ClientOfAnotherUserIsClosedWithoutReply) {
  if (!e2e::running_as_root()) GTEST_SKIP() << "needs root to connect as a second uid";
  constexpr uid_t k_stranger = 65533;
  Daemon& d = start();
  // Open the socket file to everyone so that only the peer check stands in the way.
  ASSERT_EQ(chmod(home_.socket_path().c_str(), 0666), 0);

  Client stranger(home_, k_stranger);
  ASSERT_TRUE(stranger.connected()) << "connect errno " << stranger.connect_errno();
  stranger.send_frame(k_list_request);  // may fail once the daemon has closed
  EXPECT_TRUE(stranger.read_closed());
  ASSERT_TRUE(d.wait_for_stderr("[WARN]"));
  std::istringstream lines(d.stderr_text());
  bool named = false;
  for (std::string line; std::getline(lines, line);)
    if (line.find("[WARN]") != std::string::npos && line.find(std::to_string(k_stranger)) != std::string::npos)
      named = true;
  EXPECT_TRUE(named) << d.stderr_text();

  Client own(home_, e2e::daemon_uid());
  ASSERT_TRUE(own.send_frame(k_list_request));
  expect_vaska_model_list(own.read_reply());
  Client root(home_);
  ASSERT_TRUE(root.send_frame(k_list_request));
  expect_vaska_model_list(root.read_reply());
}

// A stop signal can land anywhere in a busy loop: inside a batch, between the
// flag test and the wait. Whenever it lands, the daemon ends promptly.
TEST(SpineStopUnderLoad, StopSignalDuringTrafficIsNeverLost) {
  for (int round = 0; round < 12; ++round) {
    TempHome home;
    Daemon d(home, {"--log"});
    ASSERT_TRUE(d.wait_ready()) << d.stderr_text();
    std::atomic<bool> done{false};
    std::vector<std::thread> load;
    for (int t = 0; t < 4; ++t)
      load.emplace_back([&] {
        for (int i = 0; i < 2000 && !done; ++i) {
          Client c(home);
          if (!c.connected() || !c.send_frame(k_list_request)) return;
          c.read_reply(2s);
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + 11 * round));
    int status = d.stop(SIGTERM, 5s);
    done = true;
    for (auto& t : load) t.join();
    EXPECT_EQ(status, 0) << "round " << round << ": " << d.stderr_text();
    EXPECT_FALSE(d.has_sanitizer_report()) << d.stderr_text();
  }
}

}  // namespace
