// The daemon's frames for a request that named a format, handed on as they
// are: each frame is already one object of that API, so the bridge only
// frames it. A whole answer is one frame, sent as the HTTP body; a stream's
// frames become server-sent events, OpenAI's chunks as "data: …" lines
// closed by "data: [DONE]", Anthropic's and Responses' events as
// "event: TYPE" + "data: …". An error frame before anything was sent is an
// HTTP error in the API's shape with the status (and Retry-After) the frame
// carries; after that it is the stream's last event.
#pragma once

#include "bridge/api_errors.h"
#include "bridge/chat_reply.h"

namespace bridge {

// Which API the frames belong to, so which framing and which last event.
enum class answer_format { openai, anthropic, responses };

class format_reply final : public chat_reply {
 public:
  // include_usage: an OpenAI stream whose client asked for the usage chunk,
  // which then comes after the finish.
  format_reply(answer_format format, bool stream, bool include_usage = false);

  [[nodiscard]] reply_step on_frame(std::string_view payload) override;
  [[nodiscard]] reply_step on_failure(const client_tool::exchange_result& failure) override;

 private:
  [[nodiscard]] api_family family() const;
  // The HTTP answer before the stream began, the format's error event after.
  [[nodiscard]] reply_step error_step(int status, const std::string& message);
  // True when `frame` is the last of an Anthropic or Responses stream.
  [[nodiscard]] bool ends_stream(json_object* frame) const;
  // An OpenAI stream's chunk, and whether it is the last; notes the finish.
  struct chunk_outline;
  [[nodiscard]] static chunk_outline outline_of(std::string_view chunk);
  [[nodiscard]] reply_step openai_chunk(std::string_view payload);
  bool openai_ends(const chunk_outline& chunk);
  [[nodiscard]] std::string event_for(json_object* frame, std::string_view payload) const;

  const answer_format format_;
  const bool stream_;
  const bool include_usage_;
  bool opened_ = false;
  bool finished_ = false;         // an OpenAI chunk with a finish_reason came
  long long next_sequence_ = 0;   // a Responses event's sequence_number after the last one
};

}  // namespace bridge
