#include "stream_provider.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fast_provider.h"

namespace bench {
namespace {

constexpr const char* k_shape_marker = "shape:";
const std::string k_chunk_head =
    R"({"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"bench-model","choices":)";
const std::string k_whole_answer =
    R"({"id":"bench","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"pong"},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":1}})";

// Epoll data: the descriptor, and whether it is a stream's timer.
uint64_t tag(int fd, bool timer) { return (static_cast<uint64_t>(fd) << 1) | (timer ? 1 : 0); }

// One server-sent event in one HTTP chunk.
std::string http_chunk_of_event(const std::string& data) {
  const std::string event = "data: " + data + "\n\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", event.size());
  return size + event + "\r\n";
}

std::string content_event(int index, size_t content_len) {
  const char* role = index == 0 ? R"("role":"assistant",)" : "";
  return http_chunk_of_event(k_chunk_head + R"([{"index":0,"delta":{)" + role + R"("content":")" +
                             chunk_content(index, content_len) + R"("},"finish_reason":null}]})");
}

// The events after the content: the finish reason, the usage, the end.
std::string closing_event(int which, int chunks) {
  switch (which) {
    case 0: return http_chunk_of_event(k_chunk_head + R"([{"index":0,"delta":{},"finish_reason":"stop"}]})");
    case 1:
      return http_chunk_of_event(k_chunk_head + R"([],"usage":{"prompt_tokens":5,"completion_tokens":)" +
                                 std::to_string(chunks) + R"(,"total_tokens":)" + std::to_string(chunks + 5) + "}}");
    default: return http_chunk_of_event("[DONE]") + "0\r\n\r\n";
  }
}

StreamShape parse_shape(const std::string& body) {
  StreamShape shape;
  const size_t at = body.find(k_shape_marker);
  if (at == std::string::npos) return shape;
  int chunks = 0, gap_us = 0, hold_at = 0;
  size_t len = 0;
  if (std::sscanf(body.c_str() + at + std::strlen(k_shape_marker), "chunks=%d len=%zu gap_us=%d hold_at=%d", &chunks,
                  &len, &gap_us, &hold_at) == 4) {
    shape.chunks = chunks;
    shape.content_len = len;
    shape.gap_us = gap_us;
    shape.hold_at = hold_at;
  }
  return shape;
}

}  // namespace

std::string shape_text(const StreamShape& shape) {
  char text[128];
  std::snprintf(text, sizeof text, "%schunks=%d len=%zu gap_us=%d hold_at=%d", k_shape_marker, shape.chunks,
                shape.content_len, shape.gap_us, shape.hold_at);
  return text;
}

std::string chunk_content(int index, size_t content_len) {
  // Letters only: nothing the JSON writers would escape.
  std::string content(content_len, 'a' + static_cast<char>(index % 26));
  if (!content.empty()) content[0] = 'A' + static_cast<char>(index % 26);
  return content;
}

bool StreamProvider::start() {
  listen_fd_ = listen_on_provider_port("stream provider");
  if (listen_fd_ < 0) return false;
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (pipe2(command_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  for (int fd : {listen_fd_, command_pipe_[0]}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag(fd, false);
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  }
  thread_ = std::thread([this] { run(); });
  return true;
}

StreamProvider::~StreamProvider() {
  if (thread_.joinable()) {
    (void)!write(command_pipe_[1], "q", 1);
    thread_.join();
  }
  for (auto& [fd, conn] : conns_) {
    if (conn.timer_fd >= 0) close(conn.timer_fd);
    close(fd);
  }
  for (int fd : {listen_fd_, epoll_fd_, command_pipe_[0], command_pipe_[1]})
    if (fd >= 0) close(fd);
}

void StreamProvider::set_holding(bool on) {
  holding_.store(on);
  if (!on) (void)!write(command_pipe_[1], "r", 1);
}

void StreamProvider::run() {
  epoll_event events[256];
  for (;;) {
    int n = epoll_wait(epoll_fd_, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = static_cast<int>(events[i].data.u64 >> 1);
      if (events[i].data.u64 & 1) {
        on_timer(fd);
      } else if (fd == command_pipe_[0]) {
        char commands[64];
        ssize_t got = read(fd, commands, sizeof commands);
        for (ssize_t c = 0; c < got; ++c) {
          if (commands[c] == 'q') return;
          release_held();
        }
      } else if (fd == listen_fd_) {
        int c;
        while ((c = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          int one = 1;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          conns_[c];
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.u64 = tag(c, false);
          epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c, &ev);
        }
      } else if (conns_.count(fd)) {
        Conn& conn = conns_[fd];
        if (events[i].events & EPOLLOUT) pump(fd, conn, false);
        if (conns_.count(fd) && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) on_readable(fd);
      }
    }
  }
}

void StreamProvider::on_readable(int fd) {
  Conn& conn = conns_[fd];
  char chunk[65536];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got > 0) {
      conn.in.append(chunk, static_cast<size_t>(got));
      continue;
    }
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return drop(fd);
    break;
  }
  take_requests(fd, conn);
}

void StreamProvider::on_timer(int timer_fd) {
  uint64_t ticks;
  (void)!read(timer_fd, &ticks, sizeof ticks);
  auto found = conn_of_timer_.find(timer_fd);
  if (found == conn_of_timer_.end()) return;
  const int fd = found->second;
  pump(fd, conns_[fd], true);
}

// Requests on one connection come one at a time: the next waits in `in`
// until the stream before it has ended.
void StreamProvider::take_requests(int fd, Conn& conn) {
  while (!conn.streaming) {
    std::string& buf = conn.in;
    if (conn.head_len == 0) {
      size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) return;
      conn.head_len = end + 4;
      std::string head = buf.substr(0, end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t cl = head.find("\r\ncontent-length:");
      conn.body_len = cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 17, nullptr, 10);
    }
    if (buf.size() < conn.head_len + conn.body_len) return;
    std::string body = buf.substr(conn.head_len, conn.body_len);
    buf.erase(0, conn.head_len + conn.body_len);
    conn.head_len = 0;
    if (body.find(R"("stream":true)") == std::string::npos) {
      const std::string whole = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(k_whole_answer.size()) + "\r\n\r\n" + k_whole_answer;
      if (!write_event(fd, conn, whole)) return;
      continue;
    }
    start_stream(fd, conn, body);
  }
}

void StreamProvider::start_stream(int fd, Conn& conn, const std::string& body) {
  conn.streaming = true;
  conn.shape = parse_shape(body);
  conn.next = 0;
  conn.held = false;
  if (!write_event(fd, conn,
                   "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n"))
    return;
  if (conn.shape.gap_us > 0) {
    conn.timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    itimerspec every{};
    every.it_interval.tv_sec = conn.shape.gap_us / 1000000;
    every.it_interval.tv_nsec = static_cast<long>(conn.shape.gap_us % 1000000) * 1000;
    every.it_value = every.it_interval;
    timerfd_settime(conn.timer_fd, 0, &every, nullptr);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag(conn.timer_fd, true);
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, conn.timer_fd, &ev);
    conn_of_timer_[conn.timer_fd] = fd;
  }
  pump(fd, conn, true);  // the first chunk goes at once
}

void StreamProvider::pump(int fd, Conn& conn, bool tick) {
  if (!conn.out.empty()) {
    const std::string rest = std::move(conn.out);
    conn.out.clear();
    if (!write_event(fd, conn, rest) || !conn.out.empty()) return;
  }
  if (!conn.streaming) return;
  const int total = conn.shape.chunks + 3;
  bool wrote_content = false;
  while (conn.next < total) {
    const bool content = conn.next < conn.shape.chunks;
    if (content && conn.shape.hold_at >= 0 && conn.next == conn.shape.hold_at && holding_.load()) {
      if (!conn.held) {
        conn.held = true;
        held_.fetch_add(1);
      }
      return;
    }
    // Spaced: one content chunk per tick; the closing events follow the last at once.
    if (content && conn.shape.gap_us > 0 && (!tick || wrote_content)) return;
    const std::string event = content ? content_event(conn.next, conn.shape.content_len)
                                      : closing_event(conn.next - conn.shape.chunks, conn.shape.chunks);
    ++conn.next;
    wrote_content = wrote_content || content;
    if (!write_event(fd, conn, event) || !conn.out.empty()) return;
  }
  end_stream(conn);
  take_requests(fd, conn);
}

// One write; what the socket does not take waits for room. False when the
// connection is gone.
bool StreamProvider::write_event(int fd, Conn& conn, const std::string& event) {
  ssize_t put = write(fd, event.data(), event.size());
  if (put < 0 && errno != EAGAIN && errno != EINTR) {
    drop(fd);
    return false;
  }
  const size_t written = put > 0 ? static_cast<size_t>(put) : 0;
  bytes_written_.fetch_add(written);
  if (written < event.size()) conn.out.assign(event, written, std::string::npos);
  watch_out(fd, conn, written < event.size());
  return true;
}

void StreamProvider::watch_out(int fd, Conn& conn, bool on) {
  if (conn.want_out == on) return;
  conn.want_out = on;
  epoll_event ev{};
  ev.events = on ? EPOLLIN | EPOLLOUT : EPOLLIN;
  ev.data.u64 = tag(fd, false);
  epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
}

void StreamProvider::end_stream(Conn& conn) {
  conn.streaming = false;
  if (conn.held) held_.fetch_sub(1);
  conn.held = false;
  if (conn.timer_fd >= 0) {
    conn_of_timer_.erase(conn.timer_fd);
    close(conn.timer_fd);
    conn.timer_fd = -1;
  }
}

void StreamProvider::drop(int fd) {
  auto found = conns_.find(fd);
  if (found == conns_.end()) return;
  end_stream(found->second);
  conns_.erase(found);
  close(fd);
}

void StreamProvider::release_held() {
  // Collected first: a stream that ends may start the next request or drop its connection.
  std::vector<int> held;
  for (auto& [fd, conn] : conns_)
    if (conn.held) held.push_back(fd);
  for (int fd : held) {
    auto found = conns_.find(fd);
    if (found == conns_.end() || !found->second.held) continue;
    found->second.held = false;
    held_.fetch_sub(1);
    pump(fd, found->second, true);
  }
}

}  // namespace bench
