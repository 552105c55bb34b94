// Turning the daemon's reply frames for one chat into what goes back over
// HTTP, one frame at a time. The HTTP server only carries out the steps, so
// a plain reply (one frame, one answer) and a full one (a sequence of
// frames, possibly a stream of server-sent events) take the same road.
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/openai_shape.h"
#include "client/frame_exchange.h"

namespace bridge {

struct reply_step {
  // The whole answer, sent instead of a stream; nothing follows it.
  std::optional<http_answer> answer;
  // Start the 200 text/event-stream answer now; `events` and later steps'
  // events follow it.
  bool open_stream = false;
  std::string events;  // server-sent events to send, in order
  // No more frames are wanted: the answer is given, or the stream ends
  // after `events`.
  bool last = false;
};

class chat_reply {
 public:
  virtual ~chat_reply() = default;
  // One reply frame's payload.
  [[nodiscard]] virtual reply_step on_frame(std::string_view payload) = 0;
  // The exchange ended without the frame that completes the reply.
  [[nodiscard]] virtual reply_step on_failure(const client_tool::exchange_result& failure) = 0;
};

// The reader for `call`: full when the frame asked for the full reply, else
// plain. `id` and `created` are the completion's.
[[nodiscard]] std::unique_ptr<chat_reply> reply_reader_for(const chat_call& call, std::string id, std::time_t created);

}  // namespace bridge
