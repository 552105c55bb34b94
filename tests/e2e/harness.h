// End-to-end harness: starts the real daemon binary as an unprivileged user
// with a temporary HOME, talks to it over $HOME/.vaska.sock with length-
// prefixed frames, and plays a companion daemon on a UNIX socket. Every test
// binary under tests/e2e links it (library e2e_harness).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.h"

namespace e2e {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// ---------------------------------------------------------------------------
// Identity and environment

// True when the test process runs as root (effective uid 0).
bool running_as_root();
// The uid/gid the daemon runs as: 65534 ("nobody") when root, else our own.
uid_t daemon_uid();
gid_t daemon_gid();

// As root: a private network and mount namespace for this process (and the
// daemon it starts), lo up, and /etc/hosts replaced by one that maps
// localhost and every cloud provider host to 127.0.0.1. False when that is
// impossible (not root), so the test can GTEST_SKIP. Call it first in a test,
// before any thread is started.
bool enter_test_network();

// The daemon binary's reachable_copy (child_process.h).
const std::string& daemon_binary();

// Polls pred every 10 ms until it is true or the time is up.
bool wait_until(const std::function<bool()>& pred, ms timeout);

// Number of open descriptors of a process (/proc/PID/fd), -1 if unreadable.
int count_open_fds(pid_t pid);
// What a process's descriptors are: its UNIX sockets (a daemon's listener and
// client connections), its TCP connections (IPv4 and IPv6) by remote port,
// and the rest.
struct DescriptorCensus {
  int unix_sockets = 0;
  std::map<int, int> tcp_by_remote_port;
  int others = 0;
  int total() const;
};
DescriptorCensus take_census(pid_t pid);
// utime + stime of a process in milliseconds (/proc/PID/stat), -1 if unreadable.
long cpu_time_ms(pid_t pid);
// True while /proc/PID exists and the process is not a zombie.
bool process_alive(pid_t pid);

// A length-prefixed frame: 4-byte big-endian length, then the payload.
std::string frame(std::string_view payload);
// A frame whose prefix says `declared_len`, whatever the payload's size.
std::string frame_with_length(uint32_t declared_len, std::string_view payload);

// Binds a UNIX socket at `path` and closes it without listening, leaving a
// socket file nobody answers on; chowned to `owner`. True on success.
bool make_dead_socket_file(const std::string& path, uid_t owner);

// ---------------------------------------------------------------------------
// TempHome: a temporary HOME owned by daemon_uid(), removed at destruction.

class TempHome {
 public:
  // A HOME directly under /tmp (every directory up to it mode 0755).
  TempHome();
  // A HOME whose socket path "$HOME/.vaska.sock" is exactly
  // `socket_path_len` bytes long (made with a padded directory name).
  static TempHome with_socket_path_length(size_t socket_path_len);

  ~TempHome();
  TempHome(TempHome&& other) noexcept;
  TempHome& operator=(TempHome&&) = delete;
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string socket_path() const { return path_ + "/.vaska.sock"; }
  std::string vaska_dir() const { return path_ + "/.vaska"; }
  std::string usage_file() const { return path_ + "/.vaska/usage.dat"; }
  std::string mlx_socket_path() const { return path_ + "/.vaska-mlx.sock"; }
  std::string apple_socket_path() const { return path_ + "/.vaska-apple.sock"; }

 private:
  TempHome(std::string base, std::string path) : base_(std::move(base)), path_(std::move(path)) {}
  std::string base_;  // what the destructor removes recursively
  std::string path_;
};

// ---------------------------------------------------------------------------
// Daemon: the real binary as a child process the test owns.

struct LaunchOptions {
  std::vector<std::string> args;      // argv[1..]
  std::optional<std::string> home;    // the HOME value; nullopt leaves HOME unset
  std::vector<std::string> env;       // extra "NAME=value" entries
  bool as_root = false;               // keep the test's own (root) credentials
  std::string binary;                 // empty: daemon_binary()
  std::string cwd;                    // empty: the home (or "/" without one)
  std::optional<unsigned long> open_files_limit;  // RLIMIT_NOFILE's soft limit, set before exec
  int stdout_fd = -1;                 // standard output; -1: /dev/null
};

class Daemon {
 public:
  // Starts the daemon for `home` in the foreground (default flag --debug).
  // The environment is HOME, PATH and the extra `env` entries (plus any
  // sanitizer option variables the test process has).
  explicit Daemon(const TempHome& home, std::vector<std::string> args = {"--debug"},
                  std::vector<std::string> env = {});
  explicit Daemon(LaunchOptions options);
  ~Daemon();  // kills (SIGKILL, by pid) and reaps if still running
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Waits for "Divavo ready on " in standard error or for the socket file.
  bool wait_ready(ms timeout = 10s);
  // Sends `signo` and waits for the exit; see wait_exit for the result.
  int stop(int signo = 15 /* SIGTERM */, ms timeout = 10s);
  // Waits for the process to end. Returns its exit status (0..255), 128+N
  // when killed by signal N, or -1 when it is still running at the timeout.
  int wait_exit(ms timeout = 10s);
  bool exited() const { return exited_; }

  // Everything the daemon has written to standard error so far.
  std::string stderr_text() const;
  // Waits until standard error contains `needle`.
  bool wait_for_stderr(std::string_view needle, ms timeout = 5s) const;
  // Waits until standard error is closed by every process holding it (the
  // daemon exited, or detached and closed its descriptors).
  bool wait_stderr_closed(ms timeout = 10s) const;
  // True when standard error holds an AddressSanitizer, LeakSanitizer or
  // UndefinedBehaviorSanitizer report (only a sanitized build writes one).
  bool has_sanitizer_report() const;

 private:
  void launch(const LaunchOptions& options);
  void drain_stderr(int fd);

  pid_t pid_ = -1;
  bool exited_ = false;
  int exit_status_ = -1;
  std::string socket_path_;
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string err_;
  bool err_closed_ = false;
};

// Runs the binary to completion (for start-up failures and the commands that
// only print): exit status as in Daemon::wait_exit, the whole standard error
// and the whole standard output.
struct ExitResult {
  int status = -1;
  std::string stderr_text;
  std::string stdout_text;
};
ExitResult run_to_exit(LaunchOptions options, ms timeout = 10s);

// The frames the daemon sends on one connection, read until it closes the
// connection, the time is up, or `is_last` says a frame is the last wanted.
struct FrameStream {
  std::vector<std::string> payloads;
  bool closed = false;  // the daemon ended the connection after the last whole frame
};
FrameStream read_frame_stream(int fd, ms timeout,
                              const std::function<bool(const std::string&)>& is_last = nullptr);

// ---------------------------------------------------------------------------
// Client: one connection to the daemon's socket.

struct Reply {
  enum class Kind {
    reply,                 // a whole frame arrived (then the connection ended or timed out)
    closed_without_reply,  // the daemon closed before sending a single byte
    truncated,             // some bytes, then the connection ended mid-frame
    timed_out,             // nothing conclusive within the timeout
  };
  Kind kind = Kind::timed_out;
  std::string payload;          // the frame's payload (Kind::reply)
  std::string raw;              // every byte received, prefix included
  bool closed_after = false;    // end of input seen after the frame
  bool reset = false;           // the end came as ECONNRESET rather than an orderly end of input

  bool ok() const { return kind == Kind::reply; }
};
const char* kind_name(Reply::Kind kind);

class Client {
 public:
  // Connects to `socket_path`. With `as_uid` the connect is made by a forked
  // helper running as that uid (and gid), which passes the connected socket
  // back, so the daemon sees that uid as the peer.
  explicit Client(const std::string& socket_path, std::optional<uid_t> as_uid = std::nullopt);
  explicit Client(const TempHome& home, std::optional<uid_t> as_uid = std::nullopt);
  ~Client();
  Client(Client&& other) noexcept;
  Client& operator=(Client&&) = delete;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int connect_errno() const { return connect_errno_; }
  // The daemon's pid as the kernel recorded it at connect (SO_PEERCRED).
  pid_t peer_pid() const;

  bool send_frame(std::string_view json);
  bool send_raw(std::string_view bytes);
  // The frame one byte per write, `gap` apart.
  bool send_frame_bytewise(std::string_view json, ms gap = 2ms);
  void shutdown_write();
  void close();

  // Reads one reply frame, then briefly waits for the end of input.
  Reply read_reply(ms timeout = 10s);
  // True when the daemon closes the connection without sending any byte.
  bool read_closed(ms timeout = 5s);
  // True when nothing at all arrives and the connection stays open for `for_how_long`.
  bool stays_silent(ms for_how_long);

 private:
  int fd_ = -1;
  int connect_errno_ = 0;
};

// Sends one request on a new connection; the reply payload, or nullopt when
// the connection closed without a reply (or nothing arrived in time).
std::optional<std::string> request(const TempHome& home, std::string_view json, ms timeout = 10s);

// Idle connections to a daemon started with RLIMIT_NOFILE `limit` (none of
// them sends a byte), as many as leave it exactly `left_free` descriptors;
// empty when that state was not reached.
std::vector<Client> hold_descriptors(const TempHome& home, pid_t daemon, int limit, int left_free);

// ---------------------------------------------------------------------------
// FakeCompanion: a companion model daemon on a UNIX socket.

// What the companion does with one connection after reading its request.
struct CompanionReply {
  std::string bytes;            // written as is: build with frame()/frame_with_length()
  size_t piece_size = 0;        // 0: one write; else pieces of this size
  ms piece_delay{0};            // pause before each piece
  ms delay{0};                  // pause before the first byte
  std::optional<size_t> hang_up_after;  // close after this many bytes of `bytes`
  bool never_reply = false;     // keep the connection open without answering
  bool read_request = true;     // false: answer without reading a request
};

// A reply that is one whole frame carrying `payload`, written at once.
CompanionReply replying(const std::string& payload);

class FakeCompanion {
 public:
  using Handler = std::function<CompanionReply(const std::string& request_payload)>;

  // Listens on `socket_path` (chmod 0777, so the daemon's uid can connect).
  explicit FakeCompanion(std::string socket_path);
  ~FakeCompanion();
  FakeCompanion(const FakeCompanion&) = delete;
  FakeCompanion& operator=(const FakeCompanion&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  const std::string& path() const { return path_; }

  // The reply for every following connection (default: {"content":"ok"}).
  void set_reply(CompanionReply reply);
  // Replies computed from each request's payload; overrides set_reply.
  void set_handler(Handler handler);

  // Each request frame received, byte-exact, prefix included, in arrival order.
  std::vector<std::string> requests() const;
  std::vector<std::string> wait_for_requests(size_t count, ms timeout = 10s) const;
  size_t connections() const;
  // Connections the daemon closed while the companion still held them open
  // (read end of input before or instead of finishing).
  size_t closed_by_daemon() const;
  bool wait_closed_by_daemon(size_t count, ms timeout = 10s) const;

  void stop();  // closes the listener, ends every connection, joins threads

 private:
  void accept_loop();
  void serve(int fd);

  std::string path_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::thread> workers_;
  std::vector<int> conn_fds_;
  std::vector<std::string> requests_;
  CompanionReply reply_;
  Handler handler_;
  size_t connections_ = 0;
  size_t closed_by_daemon_ = 0;
  bool stopping_ = false;
};

}  // namespace e2e
