// The streaming provider: a loopback HTTP/1.1 server on 127.0.0.1:8000 (where
// the daemon's "vllm" row points) that answers a streaming chat request with
// server-sent events shaped like OpenAI's, from one epoll thread, on
// keep-alive connections (chunked transfer coding, as real servers stream).
//
// The request names the shape of its answer in its user message (see
// shape_text), so streams of different shapes can run at once:
//   - `chunks` content chunks of `content_len` bytes each, every chunk one
//     event in one HTTP chunk written with its own write;
//   - back to back (gap_us 0), or one chunk per tick of a timerfd every
//     gap_us microseconds;
//   - held after `hold_at` chunks while holding is on (set_holding), so that
//     many streams can be kept open mid-way;
// then a chunk with finish_reason, a usage-only chunk with empty choices and
// "data: [DONE]". A request without "stream":true gets one whole answer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <unordered_map>

namespace bench {

struct StreamShape {
  int chunks = 500;
  size_t content_len = 8;
  int gap_us = 0;    // 0: back to back
  int hold_at = -1;  // -1: never held
};

// The user message that asks for `shape`.
std::string shape_text(const StreamShape& shape);

// The content of content chunk `index` of a stream (what the deltas carry).
std::string chunk_content(int index, size_t content_len);

class StreamProvider {
 public:
  StreamProvider() = default;
  ~StreamProvider();
  StreamProvider(const StreamProvider&) = delete;
  StreamProvider& operator=(const StreamProvider&) = delete;

  bool start();

  // While on, streams whose shape has hold_at stop there; turning it off
  // lets the held ones go on (and later ones pass).
  void set_holding(bool on);
  // Streams stopped at their hold_at now.
  int held() const { return held_.load(); }
  // Response bytes written so far, all connections together.
  uint64_t bytes_written() const { return bytes_written_.load(); }

 private:
  struct Conn {
    std::string in;
    size_t head_len = 0;  // 0 until the header block of the current request is in
    size_t body_len = 0;
    bool streaming = false;
    StreamShape shape;
    int next = 0;  // the next event: content chunks, then the three closing ones
    bool held = false;
    int timer_fd = -1;
    std::string out;  // the rest of an event the socket did not take
    bool want_out = false;
  };

  void run();
  void on_readable(int fd);
  void on_timer(int fd);
  void take_requests(int fd, Conn& conn);
  void start_stream(int fd, Conn& conn, const std::string& body);
  // Writes what is due: everything back to back, or one chunk on a tick.
  void pump(int fd, Conn& conn, bool tick);
  bool write_event(int fd, Conn& conn, const std::string& event);
  void watch_out(int fd, Conn& conn, bool on);
  void end_stream(Conn& conn);
  void drop(int fd);
  void release_held();

  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int command_pipe_[2] = {-1, -1};
  std::unordered_map<int, Conn> conns_;
  std::unordered_map<int, int> conn_of_timer_;
  std::thread thread_;
  std::atomic<bool> holding_{true};
  std::atomic<int> held_{0};
  std::atomic<uint64_t> bytes_written_{0};
};

}  // namespace bench
