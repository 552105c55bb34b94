#include "bridge/frame_link.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "client/daemon_peer.h"

namespace bridge {
namespace {

using client_tool::exchange_result;
using client_tool::exchange_status;

constexpr size_t k_prefix_len = 4;
// Read this much at a time: a streamed reply comes as many small frames,
// which the daemon often writes together, and one read takes them all. A
// huge frame grows by as much per read as it arrives.
constexpr size_t k_read_chunk = 1 << 16;
// A connect that finds the daemon's listen queue full is tried again this
// often, this many times (about 2 s in all) before the chat is refused.
constexpr int k_connect_retry_ms = 5;
constexpr int k_connect_tries = 400;

size_t declared_length(const char* prefix) {
  return static_cast<size_t>(static_cast<unsigned char>(prefix[0])) << 24 |
         static_cast<size_t>(static_cast<unsigned char>(prefix[1])) << 16 |
         static_cast<size_t>(static_cast<unsigned char>(prefix[2])) << 8 |
         static_cast<size_t>(static_cast<unsigned char>(prefix[3]));
}

}  // namespace

frame_link::frame_link(event_loop& loop, std::string socket_path)
    : loop_(loop), socket_path_(std::move(socket_path)) {}

frame_link::~frame_link() { close(); }

void frame_link::close() {
  on_frame_ = nullptr;
  on_failure_ = nullptr;
  if (retry_fd_ >= 0) {
    loop_.forget(retry_fd_);
    ::close(retry_fd_);
    retry_fd_ = -1;
  }
  if (timer_fd_ >= 0) {
    loop_.forget(timer_fd_);
    ::close(timer_fd_);
    timer_fd_ = -1;
  }
  if (fd_ >= 0) {
    loop_.forget(fd_);
    ::close(fd_);
    fd_ = -1;
  }
}

void frame_link::fail(exchange_status status, std::string detail) {
  failure_handler report = std::move(on_failure_);
  close();
  exchange_result r;
  r.status = status;
  r.detail = std::move(detail);
  if (report) report(std::move(r));
}

void frame_link::fail_later(exchange_status status, std::string detail) {
  loop_.post([this, alive = std::weak_ptr<int>(alive_), status, detail = std::move(detail)]() mutable {
    if (!alive.expired() && on_failure_) fail(status, std::move(detail));
  });
}

void frame_link::start(const std::string& request, int timeout_ms, frame_handler on_frame,
                       failure_handler on_failure) {
  on_frame_ = std::move(on_frame);
  on_failure_ = std::move(on_failure);
  // The daemon's largest frame; each front keeps its kind's own limit.
  if (request.size() > client_tool::k_max_embeddings_request_len) {
    return fail_later(exchange_status::request_too_large, std::to_string(request.size()));
  }
  if (socket_path_.size() >= sizeof(sockaddr_un::sun_path)) {
    return fail_later(exchange_status::connect_failed, "socket path too long: " + socket_path_);
  }
  const uint32_t len = static_cast<uint32_t>(request.size());
  out_.reserve(k_prefix_len + request.size());
  out_ += static_cast<char>(len >> 24);
  out_ += static_cast<char>(len >> 16);
  out_ += static_cast<char>(len >> 8);
  out_ += static_cast<char>(len);
  out_ += request;
  if (timeout_ms > 0) {
    timer_fd_ = arm_timer(timeout_ms, [this] { on_timer(); });
    if (timer_fd_ < 0) return fail_later(exchange_status::io_error, std::strerror(errno));
  }
  connect_to_daemon();
}

int frame_link::arm_timer(int after_ms, std::function<void()> on_due) {
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  itimerspec when{};
  when.it_value.tv_sec = after_ms / 1000;
  when.it_value.tv_nsec = static_cast<long>(after_ms % 1000) * 1000000;
  if (fd < 0 || timerfd_settime(fd, 0, &when, nullptr) != 0 ||
      !loop_.watch(fd, EPOLLIN, [on_due = std::move(on_due)](uint32_t) { on_due(); })) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

void frame_link::connect_to_daemon() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return fail_later(exchange_status::connect_failed, std::strerror(errno));
  int rc;
  do {
    rc = connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd_);
    fd_ = -1;
    // A full listen queue: the daemon has yet to accept the connections
    // made before this one (a burst of chats). Try again shortly, for a while.
    if (err == EAGAIN && connect_tries_ < k_connect_tries) {
      ++connect_tries_;
      retry_fd_ = arm_timer(k_connect_retry_ms, [this] { on_connect_retry(); });
      if (retry_fd_ < 0) return fail_later(exchange_status::io_error, std::strerror(errno));
      return;
    }
    // ECONNREFUSED: a socket file left behind by a daemon that is gone.
    if (err == ENOENT || err == ECONNREFUSED) return fail_later(exchange_status::not_running, {});
    return fail_later(exchange_status::connect_failed, std::strerror(err));
  }
  if (std::string why = client_tool::foreign_listener(fd_, geteuid()); !why.empty()) {
    ::close(fd_);
    fd_ = -1;
    // Said here too: the HTTP client may not show the bridge's answer to the user.
    std::fprintf(stderr, "divavo-bridge: refusing %s: %s\n", socket_path_.c_str(), why.c_str());
    return fail_later(exchange_status::foreign_listener, std::move(why));
  }
  // A fresh UNIX connection mostly takes the whole request at once: sent
  // now, it spares a turn of the loop spent waiting to hear it may be.
  const send_outcome sent = send_some();
  if (sent.status != exchange_status::ok) {
    ::close(fd_);
    fd_ = -1;
    return fail_later(sent.status, sent.detail);
  }
  const bool all_sent = sent_ == out_.size();
  if (all_sent) out_ = std::string();
  if (!loop_.watch(fd_, all_sent ? EPOLLIN | EPOLLRDHUP : EPOLLOUT, [this](uint32_t events) { on_socket(events); })) {
    const int err = errno;
    ::close(fd_);
    fd_ = -1;
    return fail_later(exchange_status::io_error, std::strerror(err));
  }
}

void frame_link::on_connect_retry() {
  loop_.forget(retry_fd_);
  ::close(retry_fd_);
  retry_fd_ = -1;
  connect_to_daemon();
}

bool frame_link::pause(bool paused) {
  if (fd_ < 0 || sent_ < out_.size()) return false;
  if (!loop_.change(fd_, paused ? 0 : EPOLLIN | EPOLLRDHUP)) return false;
  const bool resumed = paused_ && !paused;
  paused_ = paused;
  // Frames read before the pause may be all there is: the socket need not
  // become readable again, so they are handed out from the loop.
  if (resumed && !in_.empty()) {
    loop_.post([this, alive = std::weak_ptr<int>(alive_)] {
      if (!alive.expired() && fd_ >= 0 && !paused_) receive();
    });
  }
  return true;
}

void frame_link::on_timer() { fail(exchange_status::timed_out); }

void frame_link::on_socket(uint32_t events) {
  if (sent_ < out_.size()) {
    const send_outcome sent = send_some();
    if (sent.status != exchange_status::ok) return fail(sent.status, sent.detail);
    if (sent_ < out_.size()) return;
    out_ = std::string();
    // Everything is sent: from now on only the reply matters.
    loop_.change(fd_, EPOLLIN | EPOLLRDHUP);
    return;
  }
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) receive();
}

frame_link::send_outcome frame_link::send_some() {
  while (sent_ < out_.size()) {
    // MSG_NOSIGNAL: a daemon that hangs up early must not kill us with SIGPIPE.
    ssize_t n = send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL);
    if (n >= 0) {
      sent_ += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) break;
    // The daemon closes what it will not answer, sometimes before it has
    // read everything we send.
    if (errno == EPIPE || errno == ECONNRESET) return {exchange_status::closed_without_reply, {}};
    return {exchange_status::io_error, std::strerror(errno)};
  }
  return {exchange_status::ok, {}};
}

frame_link::hand_out_result frame_link::hand_out(std::string_view& bytes) {
  while (!paused_ && bytes.size() >= k_prefix_len) {
    const size_t len = declared_length(bytes.data());
    if (bytes.size() - k_prefix_len < len) break;
    const std::string_view payload = bytes.substr(k_prefix_len, len);
    bytes.remove_prefix(k_prefix_len + len);
    got_any_frame_ = true;
    // Held outside the member while it runs, since it may close the link.
    frame_handler handler = std::move(on_frame_);
    const bool more = handler(payload);
    if (fd_ < 0) return hand_out_result::finished;
    if (!more) {
      close();
      return hand_out_result::finished;
    }
    on_frame_ = std::move(handler);
  }
  return hand_out_result::more;
}

bool frame_link::receive() {
  // Whole frames kept from before (cut by a read, or held by a pause) first.
  if (!in_.empty()) {
    std::string_view kept = in_;
    if (hand_out(kept) == hand_out_result::finished) return false;
    in_.erase(0, in_.size() - kept.size());
  }
  for (;;) {
    // Paused by a handler: not one byte more until resumed, however fast the
    // daemon writes (the socket's buffer holds it back); frames read already
    // wait in in_ for the resume.
    if (paused_) return true;
    // Read into one buffer the links share (the loop runs one handler at a
    // time) and hand out the whole frames from there: a link keeps only what
    // is left, an unfinished frame or what a pause holds back.
    static thread_local char scratch[k_read_chunk];
    ssize_t n = read(fd_, scratch, sizeof scratch);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN) break;
      if (err != ECONNRESET) {
        fail(exchange_status::io_error, std::strerror(err));
        return false;
      }
      n = 0;  // a reset counts as the end of the reply
    }
    if (n == 0) return hung_up();
    std::string_view fresh(scratch, static_cast<size_t>(n));
    if (in_.empty()) {
      if (hand_out(fresh) == hand_out_result::finished) return false;
      in_.assign(fresh);
      continue;
    }
    // The frame kept from before goes on in this read.
    in_.append(fresh);
    std::string_view kept = in_;
    if (hand_out(kept) == hand_out_result::finished) return false;
    in_.erase(0, in_.size() - kept.size());
  }
  // A huge frame, handed out, leaves no huge buffer behind.
  if (in_.empty() && in_.capacity() > k_read_chunk) in_ = std::string();
  return true;
}

bool frame_link::hung_up() {
  const size_t have = in_.size();
  if (have == 0) {
    fail(got_any_frame_ ? exchange_status::truncated_reply : exchange_status::closed_without_reply,
         got_any_frame_ ? "before its last frame" : "");
  } else if (have < k_prefix_len) {
    fail(exchange_status::truncated_reply, "in the length prefix");
  } else {
    fail(exchange_status::truncated_reply, std::to_string(have - k_prefix_len) + " of " +
                                               std::to_string(declared_length(in_.data())) + " bytes");
  }
  return false;
}

}  // namespace bridge
