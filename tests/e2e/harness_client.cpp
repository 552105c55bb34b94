// Client: one connection to the daemon's socket, speaking raw frames, and
// able to connect as another uid through a forked helper.
#include "harness.h"

#include <arpa/inet.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace e2e {
namespace {

bool make_address(const std::string& path, sockaddr_un* addr) {
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Connects in a child running as `uid`; the kernel records the peer's
// credentials at connect time, so the socket keeps that uid once handed back.
int connect_as(const sockaddr_un& addr, uid_t uid, int* err) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    *err = errno;
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    *err = errno;
    ::close(pair[0]);
    ::close(pair[1]);
    return -1;
  }
  if (pid == 0) {
    ::close(pair[0]);
    int code = 0;
    int s = -1;
    if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(uid)) != 0 || setuid(uid) != 0) {
      code = errno;
    } else {
      s = socket(AF_UNIX, SOCK_STREAM, 0);
      if (s < 0 || connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        code = errno;
    }
    char cbuf[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{&code, sizeof code};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (code == 0) {
      msg.msg_control = cbuf;
      msg.msg_controllen = sizeof cbuf;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &s, sizeof s);
    }
    _exit(sendmsg(pair[1], &msg, 0) < 0 ? 1 : 0);
  }
  ::close(pair[1]);
  int code = EIO;
  char cbuf[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{&code, sizeof code};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = cbuf;
  msg.msg_controllen = sizeof cbuf;
  int fd = -1;
  if (recvmsg(pair[0], &msg, MSG_CMSG_CLOEXEC) == static_cast<ssize_t>(sizeof code) && code == 0) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  }
  ::close(pair[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  *err = fd >= 0 ? 0 : code;
  return fd;
}

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

const char* kind_name(Reply::Kind kind) {
  switch (kind) {
    case Reply::Kind::reply: return "reply";
    case Reply::Kind::closed_without_reply: return "closed without reply";
    case Reply::Kind::truncated: return "truncated";
    case Reply::Kind::timed_out: return "timed out";
  }
  return "?";
}

Client::Client(const std::string& socket_path, std::optional<uid_t> as_uid) {
  sockaddr_un addr;
  if (!make_address(socket_path, &addr)) {
    connect_errno_ = ENAMETOOLONG;
    return;
  }
  if (as_uid) {
    fd_ = connect_as(addr, *as_uid, &connect_errno_);
    return;
  }
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    connect_errno_ = errno;
    return;
  }
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    connect_errno_ = errno;
    ::close(s);
    return;
  }
  fd_ = s;
}

Client::Client(const TempHome& home, std::optional<uid_t> as_uid)
    : Client(home.socket_path(), as_uid) {}

Client::Client(Client&& other) noexcept : fd_(other.fd_), connect_errno_(other.connect_errno_) {
  other.fd_ = -1;
}

Client::~Client() { close(); }

void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Client::shutdown_write() {
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

pid_t Client::peer_pid() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (fd_ < 0 || getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return cred.pid;
}

bool Client::send_raw(std::string_view bytes) {
  if (fd_ < 0) return false;
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL: a daemon that closed early must fail the send, not kill the test.
    ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

bool Client::send_frame(std::string_view json) { return send_raw(frame(json)); }

bool Client::send_frame_bytewise(std::string_view json, ms gap) {
  std::string bytes = frame(json);
  for (char c : bytes) {
    if (!send_raw(std::string_view(&c, 1))) return false;
    std::this_thread::sleep_for(gap);
  }
  return true;
}

Reply Client::read_reply(ms timeout) {
  Reply r;
  if (fd_ < 0) return r;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<size_t> frame_len;
  char buf[65536];
  for (;;) {
    if (!frame_len && r.raw.size() >= 4) {
      uint32_t be;
      std::memcpy(&be, r.raw.data(), 4);
      frame_len = 4 + static_cast<size_t>(ntohl(be));
    }
    const bool have_frame = frame_len && r.raw.size() >= *frame_len;
    if (have_frame && r.kind != Reply::Kind::reply) {
      r.kind = Reply::Kind::reply;
      r.payload = r.raw.substr(4, *frame_len - 4);
      // Having the frame, wait a little longer only for the end of input.
      auto soon = std::chrono::steady_clock::now() + 2s;
      if (soon < deadline) deadline = soon;
    }
    pollfd p{fd_, POLLIN, 0};
    int pr = poll(&p, 1, remaining_ms(deadline));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) return r;  // timed out (kind stays timed_out unless a frame came)
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // ECONNRESET counts as the end: the daemon closed with our unread bytes queued.
      r.reset = n < 0 && errno == ECONNRESET;
      if (r.kind == Reply::Kind::reply) {
        r.closed_after = true;
      } else {
        r.kind = r.raw.empty() ? Reply::Kind::closed_without_reply : Reply::Kind::truncated;
      }
      return r;
    }
    r.raw.append(buf, static_cast<size_t>(n));
  }
}

bool Client::read_closed(ms timeout) {
  return read_reply(timeout).kind == Reply::Kind::closed_without_reply;
}

bool Client::stays_silent(ms for_how_long) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int pr;
  do {
    pr = poll(&p, 1, static_cast<int>(for_how_long.count()));
  } while (pr < 0 && errno == EINTR);
  return pr == 0;
}

std::optional<std::string> request(const TempHome& home, std::string_view json, ms timeout) {
  Client c(home);
  if (!c.connected() || !c.send_frame(json)) return std::nullopt;
  Reply r = c.read_reply(timeout);
  if (!r.ok()) return std::nullopt;
  return r.payload;
}

std::vector<Client> hold_descriptors(const TempHome& home, pid_t daemon, int limit, int left_free) {
  std::vector<Client> holders;
  const int target = limit - left_free;
  const int open_now = count_open_fds(daemon);
  if (open_now < 0 || open_now > target) return holders;
  for (int i = open_now; i < target; ++i) {
    holders.emplace_back(home);
    if (!holders.back().connected()) return {};
  }
  if (!wait_until([&] { return count_open_fds(daemon) == target; }, 5s)) return {};
  return holders;
}

FrameStream read_frame_stream(int fd, ms timeout, const std::function<bool(const std::string&)>& is_last) {
  FrameStream out;
  std::string pending;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    while (pending.size() >= 4) {
      const auto* p = reinterpret_cast<const unsigned char*>(pending.data());
      const size_t len = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
      if (pending.size() < 4 + len) break;
      out.payloads.push_back(pending.substr(4, len));
      pending.erase(0, 4 + len);
      if (is_last && is_last(out.payloads.back())) return out;
    }
    const auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return out;
    char buf[65536];
    // A reader that may stop at a frame reads no further than its end: the
    // bytes after it belong to whoever reads the connection next.
    size_t want = sizeof buf;
    if (is_last) {
      size_t frame_end = 4;
      if (pending.size() >= 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(pending.data());
        frame_end += (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
      }
      want = std::min(want, frame_end - pending.size());
    }
    const ssize_t n = read(fd, buf, want);
    if (n <= 0) {
      out.closed = pending.empty();
      return out;
    }
    pending.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace e2e
