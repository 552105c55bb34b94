// FakeCompanion: a companion model daemon on a UNIX socket that records each
// request frame byte for byte and answers with scripted bytes.
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace e2e {
namespace {

enum class Io { done, eof, failed };

// A stream read may return less than was asked, hence the loop. eof covers an end in the middle of
// the data as well as one before the first byte; a len of 0 is done without reading.
Io read_exact(int fd, char* out, size_t len) {
  size_t have = 0;
  while (have < len) {
    ssize_t n = read(fd, out + have, len - have);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return Io::eof;
    if (n < 0) return Io::failed;
    have += static_cast<size_t>(n);
  }
  return Io::done;
}

bool write_all(int fd, const char* data, size_t len) {
  size_t off = 0;
  while (off < len) {
    ssize_t n = send(fd, data + off, len - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Blocks until the peer closes (or the companion is stopped, which shuts the
// socket down); true when the peer closed first.
bool wait_for_end_of_input(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
  }
}

}  // namespace

FakeCompanion::FakeCompanion(std::string socket_path) : path_(std::move(socket_path)) {
  reply_.bytes = frame(R"({"content":"ok"})");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  // bind fails with EADDRINUSE when a file is already at the path, even one left by a socket that
  // is gone.
  unlink(path_.c_str());
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(path_.c_str(), 0777) != 0 || listen(s, 128) != 0 ||
      pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    ::close(s);
    return;
  }
  listen_fd_ = s;
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeCompanion::~FakeCompanion() { stop(); }

// The flag is set and the known connections are shut down under one lock, so accept_loop has
// either registered a connection in time to be shut down here or sees stopping_ and drops it. The
// acceptor is joined before workers_ is taken, so no worker can be added afterwards. Later calls
// return at once.
void FakeCompanion::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    // Unblocks every worker's read; the worker closes its own descriptor.
    for (int fd : conn_fds_)
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
    cv_.notify_all();
  }
  if (wake_pipe_[1] >= 0) {
    // accept_loop polls without a timeout; this byte is what wakes it.
    char c = 0;
    (void)!write(wake_pipe_[1], &c, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    workers.swap(workers_);
  }
  // Joined without holding mu_, because each worker needs that lock in finish() before it can end.
  for (auto& t : workers) t.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    unlink(path_.c_str());
  }
  listen_fd_ = -1;
  for (int& fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void FakeCompanion::set_reply(CompanionReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  reply_ = std::move(reply);
}

void FakeCompanion::set_handler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

std::vector<std::string> FakeCompanion::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// On a timeout this returns whatever has been recorded, so the caller must check the size. It may
// also hold more than count.
std::vector<std::string> FakeCompanion::wait_for_requests(size_t count, ms timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  return requests_;
}

size_t FakeCompanion::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

size_t FakeCompanion::closed_by_daemon() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_by_daemon_;
}

bool FakeCompanion::wait_closed_by_daemon(size_t count, ms timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return closed_by_daemon_ >= count; });
}

void FakeCompanion::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN)) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Held until the worker is stored, so stop() finds both the descriptor and its thread, or
    // neither.
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++connections_;
    conn_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeCompanion::serve(int fd) {
  auto finish = [&](bool closed_by_peer) {
    std::lock_guard<std::mutex> lock(mu_);
    // The shutdown in stop() also looks like end of input to a worker, so only ends seen before
    // stopping_ count as the daemon's.
    if (closed_by_peer && !stopping_) ++closed_by_daemon_;
    // Forget the number before closing it, so stop() never shuts down a reused descriptor.
    std::replace(conn_fds_.begin(), conn_fds_.end(), fd, -1);
    ::close(fd);
    cv_.notify_all();
  };

  // The script in force when the connection arrived answers it.
  CompanionReply reply;
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    reply = reply_;
    handler = handler_;
  }
  // A handler needs the payload, so setting one forces the read even when read_request is false.
  if (reply.read_request || handler) {
    char prefix[4];
    if (read_exact(fd, prefix, 4) != Io::done) return finish(true);
    uint32_t be;
    std::memcpy(&be, prefix, 4);
    std::string request(prefix, 4);
    // The recorded request keeps its prefix: a 5-byte payload is stored as 9 bytes, while the
    // handler receives just the 5.
    request.resize(4 + ntohl(be));
    if (read_exact(fd, request.data() + 4, request.size() - 4) != Io::done) return finish(true);
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request);
      cv_.notify_all();
    }
    if (handler) reply = handler(request.substr(4));
  }

  // Sleeps for d but wakes as soon as stop() sets stopping_, and then returns false. Its lock is
  // released on return, which matters because finish() takes the same mutex.
  auto pause = [&](ms d) {
    std::unique_lock<std::mutex> lock(mu_);
    return !cv_.wait_for(lock, d, [&] { return stopping_; });
  };
  if (reply.never_reply) return finish(wait_for_end_of_input(fd));
  if (reply.delay.count() > 0 && !pause(reply.delay)) return finish(false);

  // hang_up_after caps what is sent: a 20-byte reply with a cap of 6 and a piece_size of 4 goes
  // out as 4 bytes and then 2, and the connection is closed. A piece_size of 0 sends everything in
  // one piece.
  size_t total = std::min(reply.bytes.size(), reply.hang_up_after.value_or(reply.bytes.size()));
  size_t piece = reply.piece_size ? reply.piece_size : std::max<size_t>(total, 1);
  for (size_t off = 0; off < total; off += piece) {
    if (off > 0 && reply.piece_delay.count() > 0 && !pause(reply.piece_delay)) return finish(false);
    if (!write_all(fd, reply.bytes.data() + off, std::min(piece, total - off))) return finish(true);
  }
  if (reply.hang_up_after) return finish(false);
  // The daemon closes the relay socket once it has the reply; a bounded wait
  // keeps a daemon that never does from holding this thread forever.
  pollfd p{fd, POLLIN, 0};
  poll(&p, 1, 10000);
  // Passes false whatever poll saw, so a close that follows a full reply is not counted in
  // closed_by_daemon_.
  finish(false);
}

CompanionReply replying(const std::string& payload) {
  CompanionReply reply;
  reply.bytes = frame(payload);
  return reply;
}

}  // namespace e2e
