#include "fast_provider.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace bench {

const std::string k_answer =
    R"({"id":"bench","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"pong"},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":1}})";
const std::string k_expected_reply = R"({"content":"pong"})";

namespace {

void send_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t put = write(fd, data.data() + off, data.size() - off);
    if (put > 0) {
      off += static_cast<size_t>(put);
    } else if (put < 0 && (errno == EAGAIN || errno == EINTR)) {
      std::this_thread::yield();  // answers are small; the buffer drains quickly
    } else {
      return;
    }
  }
}

}  // namespace

bool FastProvider::start() {
  listen_fd_ = listen_on_provider_port("provider");
  if (listen_fd_ < 0) return false;
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  for (int fd : {listen_fd_, stop_pipe_[0]}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  }
  response_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(k_answer.size()) + "\r\n\r\n" + k_answer;
  thread_ = std::thread([this] { run(); });
  return true;
}

FastProvider::~FastProvider() {
  if (thread_.joinable()) {
    (void)!write(stop_pipe_[1], "x", 1);
    thread_.join();
  }
  for (auto& [fd, conn] : conns_) close(fd);
  for (int fd : {listen_fd_, epoll_fd_, stop_pipe_[0], stop_pipe_[1]})
    if (fd >= 0) close(fd);
}

void FastProvider::keep_bodies(bool on) {
  std::lock_guard<std::mutex> lock(body_mu_);
  keep_bodies_ = on;
}

std::string FastProvider::last_body() const {
  std::lock_guard<std::mutex> lock(body_mu_);
  return last_body_;
}

namespace {

int64_t now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

void FastProvider::answer_due() {
  const int64_t now = now_us();
  while (!held_.empty() && held_.front().due_us <= now) {
    const int fd = held_.front().fd;
    held_.pop_front();
    --in_flight_;
    if (conns_.count(fd) != 0) send_all(fd, response_);
  }
}

void FastProvider::run() {
  epoll_event events[64];
  for (;;) {
    int wait_ms = -1;
    if (!held_.empty()) wait_ms = static_cast<int>(std::max<int64_t>(0, (held_.front().due_us - now_us() + 999) / 1000));
    int n = epoll_wait(epoll_fd_, events, 64, wait_ms);
    answer_due();
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == stop_pipe_[0]) return;
      if (fd != listen_fd_) {
        on_readable(fd);
        continue;
      }
      int c;
      while ((c = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        conns_[c];
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = c;
        epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c, &ev);
      }
    }
  }
}

void FastProvider::on_readable(int fd) {
  Conn& conn = conns_[fd];
  char chunk[65536];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got > 0) {
      conn.buf.append(chunk, static_cast<size_t>(got));
      continue;
    }
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      // Its held answers go nowhere: the number may be reused before they are due.
      for (auto it = held_.begin(); it != held_.end();) {
        if (it->fd != fd) {
          ++it;
          continue;
        }
        it = held_.erase(it);
        --in_flight_;
      }
      conns_.erase(fd);
      close(fd);
      return;
    }
    break;
  }
  // Answer every complete request in the buffer (headers + Content-Length
  // body). The header block is parsed once per request, so a large body
  // arriving in many pieces costs no rescans.
  for (;;) {
    std::string& buf = conn.buf;
    if (conn.head_len == 0) {
      size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) return;
      conn.head_len = end + 4;
      std::string head = buf.substr(0, end);
      std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
      size_t cl = head.find("\r\ncontent-length:");
      conn.body_len = cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 17, nullptr, 10);
      // Answer an expectation when only the header block has come.
      if (buf.size() == conn.head_len && conn.body_len > 0 &&
          head.find("\r\nexpect: 100-continue") != std::string::npos)
        send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    if (buf.size() < conn.head_len + conn.body_len) return;
    {
      std::lock_guard<std::mutex> lock(body_mu_);
      if (keep_bodies_) last_body_.assign(buf, conn.head_len, conn.body_len);
    }
    buf.erase(0, conn.head_len + conn.body_len);
    conn.head_len = 0;
    const int now_in_flight = ++in_flight_;
    if (now_in_flight > peak_in_flight_.load()) peak_in_flight_.store(now_in_flight);
    if (delay_ms_ > 0) {
      held_.push_back({now_us() + int64_t{delay_ms_} * 1000, fd});
      continue;
    }
    --in_flight_;
    send_all(fd, response_);
  }
}

}  // namespace bench
