#include "client/frame_exchange.h"

#include "base/unique_fd.h"
#include "client/daemon_peer.h"
#include "frame_codec.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace client_tool {
namespace {

int64_t now_ms() { return frame_exchange_now_ms(); }

// Waits for `events` until the deadline (-1: none), making the quiet call
// when it falls due first. Returns false on timeout.
bool wait_for(int fd, short events, int64_t deadline_ms, quiet_call* when_quiet = nullptr) {
  for (;;) {
    int wait_ms = -1;
    if (deadline_ms >= 0) {
      int64_t left = deadline_ms - now_ms();
      if (left <= 0) return false;
      wait_ms = static_cast<int>(left);
    }
    if (when_quiet != nullptr && when_quiet->due_ms >= 0) {
      const int64_t left = when_quiet->due_ms - now_ms();
      if (left <= 0) {
        when_quiet->due_ms = -1;
        if (when_quiet->call) when_quiet->call();
        continue;
      }
      if (wait_ms < 0 || left < wait_ms) wait_ms = static_cast<int>(left);
    }
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, wait_ms);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the read or write report it
  }
}

exchange_result result(exchange_status status, std::string detail = {}) {
  exchange_result r;
  r.status = status;
  r.detail = std::move(detail);
  return r;
}

}  // namespace

int64_t frame_exchange_now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

exchange_result exchange_frame(const std::string& socket_path, const std::string& request,
                               int timeout_ms) {
  return exchange_frames(socket_path, request, timeout_ms, [](const std::string&) { return true; });
}

exchange_result exchange_frames(const std::string& socket_path, const std::string& request, int timeout_ms,
                                const frame_handler& on_frame, quiet_call* when_quiet, uint64_t max_request_len) {
  if (request.size() > max_request_len) {
    return result(exchange_status::request_too_large, std::to_string(request.size()));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path) {
    return result(exchange_status::connect_failed, "socket path too long: " + socket_path);
  }
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);

  unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return result(exchange_status::connect_failed, std::strerror(errno));
  while (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    // ECONNREFUSED: a socket file left behind by a daemon that is gone.
    if (err == ENOENT || err == ECONNREFUSED) return result(exchange_status::not_running);
    return result(exchange_status::connect_failed, std::strerror(err));
  }
  if (std::string why = foreign_listener(fd.get(), geteuid()); !why.empty()) {
    return result(exchange_status::foreign_listener, std::move(why));
  }

  const int64_t deadline_ms = timeout_ms > 0 ? now_ms() + timeout_ms : -1;
  unsigned char prefix[4];
  frame_put_length(prefix, static_cast<uint32_t>(request.size()));
  std::string frame(reinterpret_cast<const char*>(prefix), sizeof prefix);
  frame += request;

  size_t sent = 0;
  while (sent < frame.size()) {
    if (!wait_for(fd.get(), POLLOUT, deadline_ms)) return result(exchange_status::timed_out);
    // MSG_NOSIGNAL: a daemon that hangs up early must not kill us with SIGPIPE.
    ssize_t n = send(fd.get(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The daemon closes what it will not answer, sometimes before it has
      // read everything we send.
      if (errno == EPIPE || errno == ECONNRESET) return result(exchange_status::closed_without_reply);
      return result(exchange_status::io_error, std::strerror(errno));
    }
    sent += static_cast<size_t>(n);
  }

  // Reads until `want` bytes are in `buf` or the peer hangs up; returns the
  // number of bytes read, or -1 after filling `failure`.
  exchange_result failure;
  auto read_into = [&](std::string& buf, size_t want) -> ssize_t {
    size_t have = buf.size();
    while (have < want) {
      if (!wait_for(fd.get(), POLLIN, deadline_ms, when_quiet)) {
        failure = result(exchange_status::timed_out);
        return -1;
      }
      // Grow as bytes arrive rather than trusting the length prefix with
      // one huge allocation.
      size_t chunk = std::min<size_t>(want - have, 1 << 20);
      buf.resize(have + chunk);
      ssize_t n = read(fd.get(), buf.data() + have, chunk);
      if (n < 0 && errno == EINTR) {
        buf.resize(have);
        continue;
      }
      if (n < 0) {
        int err = errno;
        buf.resize(have);
        if (err == ECONNRESET) return static_cast<ssize_t>(have);
        failure = result(exchange_status::io_error, std::strerror(err));
        return -1;
      }
      buf.resize(have + static_cast<size_t>(n));
      if (n == 0) break;
      have += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(buf.size());
  };

  for (bool first = true;; first = false) {
    std::string reply_prefix;
    ssize_t got = read_into(reply_prefix, 4);
    if (got < 0) return failure;
    if (got == 0) {
      return first ? result(exchange_status::closed_without_reply)
                   : result(exchange_status::truncated_reply, "before its last frame");
    }
    if (got < 4) return result(exchange_status::truncated_reply, "in the length prefix");
    const size_t reply_len = frame_get_length(reinterpret_cast<const unsigned char*>(reply_prefix.data()));
    exchange_result r;
    got = read_into(r.reply, reply_len);
    if (got < 0) return failure;
    if (static_cast<size_t>(got) < reply_len) {
      return result(exchange_status::truncated_reply,
                    std::to_string(got) + " of " + std::to_string(reply_len) + " bytes");
    }
    if (on_frame(r.reply)) {
      r.status = exchange_status::ok;
      return r;
    }
  }
}

}  // namespace client_tool
