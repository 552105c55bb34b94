// The client side of the streaming benches: a streamed full-mode chat
// through the daemon (one connection, one request frame, frames back until
// the last), the same request straight to the stream provider over a
// keep-alive connection, and the reference relay (what one epoll wake-up,
// one read and one write cost on this machine).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "stream_provider.h"

namespace bench {

using stream_clock = std::chrono::steady_clock;

struct StreamChat {
  StreamShape shape;
  std::string format;          // the full-mode "format" asked for; empty: none
  std::string daemon_frame;    // length prefix included
  std::string provider_body;   // what the daemon sends the provider for it
  std::string direct_request;  // that body as an HTTP request
};
// `format` empty: divavo's own frames; "openai", "anthropic" or "responses":
// the request and its frames in that API's shape.
StreamChat stream_chat(const StreamShape& shape, const std::string& format = "");

// One streamed chat through the daemon, read as it comes.
class DaemonStream {
 public:
  DaemonStream() = default;
  ~DaemonStream();
  DaemonStream(const DaemonStream&) = delete;
  DaemonStream& operator=(const DaemonStream&) = delete;

  // Connects and sends the frame; the clock starts before the connect.
  // `format` says how the frames that come back are read, as stream_chat's.
  bool open(const std::string& socket_path, const std::string& frame, const std::string& format = "");
  // Reads until `deltas` delta frames have come, the last frame has come,
  // or the deadline; false on a broken connection or a frame that is
  // neither.
  bool read_until(size_t deltas, stream_clock::time_point deadline);
  // Reads to the last frame; true when it is the answer with finish_reason
  // and every delta came.
  bool finish(stream_clock::time_point deadline);

  size_t deltas() const { return deltas_; }
  bool answered() const { return answered_; }
  // From open to the first delta frame, in microseconds (-1 before it).
  double first_delta_us() const { return first_delta_us_; }

 private:
  int fd_ = -1;
  std::string format_;
  stream_clock::time_point opened_;
  std::string buf_;
  size_t deltas_ = 0;
  bool answered_ = false;
  bool failed_ = false;
  double first_delta_us_ = -1;
};

// One whole streamed chat through the daemon; true when it was answered
// with every chunk. *first_delta_us as above, if not null.
bool stream_through_daemon(const std::string& socket_path, const StreamChat& chat, double* first_delta_us = nullptr);

// A keep-alive connection straight to the stream provider.
class DirectStream {
 public:
  DirectStream() = default;
  ~DirectStream();
  DirectStream(const DirectStream&) = delete;
  DirectStream& operator=(const DirectStream&) = delete;
  // Sends the request and reads the whole streamed answer; *first_delta_us
  // is the time from the send to the first bytes of a content chunk.
  bool stream(const StreamChat& chat, double* first_delta_us = nullptr);

 private:
  int fd_ = -1;
};

// The reference relay: one thread that sends the request to the provider,
// then epoll_waits on the provider's socket and, per wake-up, reads once
// (16 KiB, libcurl's buffer) and writes what it read on to a UNIX socket
// that another thread drains. Returns the relay thread's CPU seconds for the
// stream, or a negative number when it failed.
double reference_relay_stream(const StreamChat& chat);

// Whether `text` holds the end of a streamed answer from the provider.
bool ends_stream(const std::string& tail);

}  // namespace bench
