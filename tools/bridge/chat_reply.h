// Turning the daemon's reply frames for one chat into what goes back over
// HTTP, one frame at a time. The HTTP server only carries out the steps, so
// a plain reply (one frame, one answer) and one in an API's format (a
// sequence of frames, possibly a stream of server-sent events,
// format_reply.h) take the same road.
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

// The reader of a plain reply (one frame with the answer's text) to `call`,
// answered as a chat.completion the bridge names `id`, made at `created`.
[[nodiscard]] std::unique_ptr<chat_reply> plain_reply_reader(chat_call call, std::string id, std::time_t created);

}  // namespace bridge
