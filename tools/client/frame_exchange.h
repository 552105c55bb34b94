// One request frame out, one reply frame back, over the daemon's UNIX
// socket: a 4-byte big-endian length followed by that many bytes of JSON.
#pragma once

#include "frame_codec.h"

#include <cstdint>
#include <functional>
#include <string>

namespace client_tool {

inline constexpr uint64_t k_max_request_len = k_max_frame_len;  // the daemon closes on anything longer
inline constexpr uint64_t k_max_embeddings_request_len = k_max_request_frame_len;  // but for embeddings

enum class exchange_status {
  ok,                    // reply holds the reply payload
  not_running,           // no socket file, or nobody listening on it
  connect_failed,        // anything else that kept us from connecting
  foreign_listener,      // someone other than this user listens on the socket
  request_too_large,     // the daemon would refuse it unread
  closed_without_reply,  // the daemon hung up before the first reply byte
  truncated_reply,       // the daemon hung up in the middle of the reply (or before its last frame)
  timed_out,
  io_error,
};

struct exchange_result {
  exchange_status status = exchange_status::io_error;
  std::string reply;  // the last frame's payload
  std::string detail;  // system error text or other context for messages
};

// timeout_ms <= 0 waits as long as the daemon takes: a chat can take minutes.
[[nodiscard]] exchange_result exchange_frame(const std::string& socket_path,
                                             const std::string& request, int timeout_ms);

// Reads reply frames until `on_frame` says the one it was given is the last
// (a streamed full reply comes as several frames on one connection). The
// time limit covers the whole exchange.
using frame_handler = std::function<bool(const std::string& payload)>;
// A call made once when no frame has come for a while: the frame handler
// sets `due_ms` (monotonic milliseconds, frame_exchange_now_ms) to ask for
// it, -1 to call it off.
struct quiet_call {
  int64_t due_ms = -1;
  std::function<void()> call;
};
// `max_request_len` is what the daemon takes of this request.
[[nodiscard]] exchange_result exchange_frames(const std::string& socket_path, const std::string& request,
                                              int timeout_ms, const frame_handler& on_frame,
                                              quiet_call* when_quiet = nullptr,
                                              uint64_t max_request_len = k_max_request_len);
[[nodiscard]] int64_t frame_exchange_now_ms();

}  // namespace client_tool
