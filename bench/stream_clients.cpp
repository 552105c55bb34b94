#include "stream_clients.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "fast_provider.h"
#include "harness.h"

namespace bench {
namespace {

constexpr size_t k_read_len = 64 * 1024;
// What libcurl reads at once by default (CURLOPT_BUFFERSIZE).
constexpr size_t k_relay_read_len = 16 * 1024;
// The last event, the line end closing its HTTP chunk, then the zero-length chunk that ends a
// chunked body.
const std::string k_stream_end = "data: [DONE]\n\n\r\n0\r\n\r\n";

double micros_since(stream_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(stream_clock::now() - t0).count();
}

int connect_provider() {
  int fd = connect_to_provider();
  // A provider that stops mid-answer ends the read instead of the bench.
  timeval limit{30, 0};
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// The end marker is 21 bytes and may be split between reads, so the last 21 are always kept.
// Trimming waits until the tail passes 42: 30 bytes plus a read of 20 make 50, cut back to 21.
void keep_tail(std::string& tail, const char* bytes, size_t len) {
  tail.append(bytes, len);
  if (tail.size() > 2 * k_stream_end.size()) tail.erase(0, tail.size() - k_stream_end.size());
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

enum class frame_kind { delta, last, other, bad };

// What a frame of a streamed answer in `format` is to the reader.
frame_kind kind_of(std::string_view payload, const std::string& format) {
  const auto has = [payload](std::string_view part) { return payload.find(part) != std::string_view::npos; };
  if (format.empty()) {
    if (payload.starts_with(R"({"delta":)")) return frame_kind::delta;
    return has(R"("finish_reason")") ? frame_kind::last : frame_kind::bad;
  }
  if (format == "responses") {
    if (has(R"("type":"response.output_text.delta")")) return frame_kind::delta;
    if (has(R"("type":"response.completed")")) return frame_kind::last;
    return has(R"("type":"response.failed")") || has(R"("type":"error")") ? frame_kind::bad : frame_kind::other;
  }
  if (format == "anthropic") {
    if (has(R"("type":"content_block_delta")")) return frame_kind::delta;
    if (has(R"("type":"message_stop")")) return frame_kind::last;
    return has(R"("type":"error")") ? frame_kind::bad : frame_kind::other;
  }
  // OpenAI chunks: the role first (with empty content), then the text, then
  // the one with a finish reason.
  if (has(R"("error")")) return frame_kind::bad;
  if (has(R"("finish_reason":")")) return frame_kind::last;
  const size_t content = payload.find(R"("content":")");
  if (content != std::string_view::npos && content + 11 < payload.size() && payload[content + 11] != '"')
    return frame_kind::delta;
  return frame_kind::other;
}

}  // namespace

bool ends_stream(const std::string& tail) {
  return tail.size() >= k_stream_end.size() &&
         tail.compare(tail.size() - k_stream_end.size(), std::string::npos, k_stream_end) == 0;
}

StreamChat stream_chat(const StreamShape& shape, const std::string& format) {
  StreamChat chat;
  chat.shape = shape;
  chat.format = format;
  const std::string messages = R"([{"role":"user","content":")" + shape_text(shape) + R"("}])";
  // An Anthropic request must say its token limit.
  const std::string format_members = format.empty()          ? ""
                                     : format == "anthropic" ? R"("format":"anthropic","max_tokens":4096,)"
                                     : format == "responses" ? R"("format":"responses","store":false,)"
                                                             : R"("format":")" + format + R"(",)";
  // A Responses request holds its messages as "input" items.
  const char* messages_member = format == "responses" ? R"("input":)" : R"("messages":)";
  chat.daemon_frame = e2e::frame(R"({"provider":"vllm","model":"bench-model","reply":"full",)" + format_members +
                                 R"("stream":true,)" + messages_member + messages + "}");
  chat.provider_body =
      R"({"model":"bench-model","stream":true,"messages":)" + messages + R"(,"stream_options":{"include_usage":true}})";
  chat.direct_request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(k_provider_port) +
                        "\r\nAccept: */*\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(chat.provider_body.size()) + "\r\n\r\n" + chat.provider_body;
  return chat;
}

DaemonStream::~DaemonStream() {
  if (fd_ >= 0) close(fd_);
}

bool DaemonStream::open(const std::string& socket_path, const std::string& frame, const std::string& format) {
  format_ = format;
  opened_ = stream_clock::now();
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !write_all(fd_, frame)) failed_ = true;
  return !failed_;
}

bool DaemonStream::read_until(size_t deltas, stream_clock::time_point deadline) {
  size_t at = 0;  // frames before it are counted
  while (!failed_ && !answered_ && deltas_ < deltas) {
    // Count the whole frames in the buffer.
    while (buf_.size() - at >= 4) {
      const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + at);
      const size_t len = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
      if (buf_.size() - at - 4 < len) break;
      const std::string_view payload(buf_.data() + at + 4, len);
      at += 4 + len;
      switch (kind_of(payload, format_)) {
        case frame_kind::delta:
          if (deltas_++ == 0) first_delta_us_ = micros_since(opened_);
          break;
        case frame_kind::last: answered_ = true; break;
        case frame_kind::other: break;
        case frame_kind::bad: failed_ = true; break;  // an error frame, or something else
      }
      if (failed_ || answered_ || deltas_ >= deltas) break;
    }
    if (failed_ || answered_ || deltas_ >= deltas) break;
    buf_.erase(0, at);
    at = 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - stream_clock::now()).count();
    if (left <= 0) break;
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
    const size_t had = buf_.size();
    buf_.resize(had + k_read_len);
    ssize_t got = read(fd_, buf_.data() + had, k_read_len);
    buf_.resize(had + static_cast<size_t>(std::max<ssize_t>(got, 0)));
    if (got <= 0) failed_ = true;
  }
  buf_.erase(0, at);
  return !failed_;
}

// No stream reaches SIZE_MAX deltas, so this ends on the final reply, a failure or the deadline,
// and answered_ tells the first from the last.
bool DaemonStream::finish(stream_clock::time_point deadline) { return read_until(SIZE_MAX, deadline) && answered_; }

bool stream_through_daemon(const std::string& socket_path, const StreamChat& chat, double* first_delta_us) {
  DaemonStream stream;
  const bool ok = stream.open(socket_path, chat.daemon_frame, chat.format) &&
                  stream.finish(stream_clock::now() + std::chrono::seconds(30)) &&
                  stream.deltas() == static_cast<size_t>(chat.shape.chunks);
  if (first_delta_us != nullptr) *first_delta_us = stream.first_delta_us();
  return ok;
}

DirectStream::~DirectStream() {
  if (fd_ >= 0) close(fd_);
}

bool DirectStream::stream(const StreamChat& chat, double* first_delta_us) {
  // Connects on first use and again after a failure, which closes the socket so that leftovers of
  // a broken answer cannot reach the next one.
  if (fd_ < 0 && (fd_ = connect_provider()) < 0) return false;
  const auto t0 = stream_clock::now();
  if (!write_all(fd_, chat.direct_request)) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  std::string head;  // the answer's start, until its first content chunk
  bool seen_content = false;
  std::string tail;
  char buf[k_read_len];
  for (;;) {
    ssize_t got = read(fd_, buf, sizeof buf);
    if (got <= 0) {
      close(fd_);
      fd_ = -1;
      return false;
    }
    if (!seen_content) {
      // Gathered across reads because the key being looked for may be split between two of them;
      // it stops growing once found.
      head.append(buf, static_cast<size_t>(got));
      if (head.find(R"("content":")") != std::string::npos) {
        seen_content = true;
        if (first_delta_us != nullptr) *first_delta_us = micros_since(t0);
      }
    }
    keep_tail(tail, buf, static_cast<size_t>(got));
    if (ends_stream(tail)) return seen_content;
  }
}

double reference_relay_stream(const StreamChat& chat) {
  int up = connect_provider();
  if (up < 0) return -1;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    close(up);
    return -1;
  }
  // Something must empty the far end, or the relay's writes would block once the socket buffer
  // filled. In its own thread, this reading stays out of the relay's CPU figure.
  std::thread drain([fd = pair[1]] {
    char buf[k_read_len];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
  });
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = up;
  epoll_ctl(ep, EPOLL_CTL_ADD, up, &ev);
  bool ok = write_all(up, chat.direct_request);
  // Read after connecting and sending, so the figure covers just the relay loop of this thread.
  const double cpu0 = thread_cpu_seconds();
  std::string tail;
  char buf[k_relay_read_len];
  while (ok) {
    epoll_event got_ev;
    if (epoll_wait(ep, &got_ev, 1, 30000) != 1) {
      ok = false;
      break;
    }
    ssize_t got = read(up, buf, sizeof buf);
    if (got <= 0 || write(pair[0], buf, static_cast<size_t>(got)) != got) {
      ok = false;
      break;
    }
    keep_tail(tail, buf, static_cast<size_t>(got));
    if (ends_stream(tail)) break;
  }
  const double cpu = thread_cpu_seconds() - cpu0;
  // Closing this end gives the drain thread its end of file; joining first would wait forever.
  close(pair[0]);
  drain.join();
  close(ep);
  close(up);
  return ok ? cpu : -1;
}

}  // namespace bench
