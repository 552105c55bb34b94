// The daemon's full reply in OpenAI's shapes. Frames, as the daemon sends
// them for a request with "reply": "full":
//   {"delta": "text"}                                     streamed text
//   {"tool_call": {"index", "id"?, "name"?, "arguments"}} streamed tool call
//   {"content", "tool_calls"?, "finish_reason", "usage", "model"}  the last
//   {"error", "status_code", "retry_after"?}              also the last
// A whole answer becomes a chat.completion; a streamed one a sequence of
// chat.completion.chunk events as OpenAI sends them: the role first, then
// text and tool-call pieces, the finish reason, the usage when asked for,
// and "data: [DONE]". An error ends a stream with an error event and no
// [DONE]; before the stream has begun it is an HTTP error status.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "bridge/chat_reply.h"
#include "bridge/json_text.h"

namespace bridge {

// The status the bridge answers for a provider's: the ones OpenAI's clients
// tell apart pass through (400, 401, 403, 404, 409, 422, 429, 503, 504),
// other refusals are 400, and other server errors and transfers that got no
// answer at all (0) are 502.
[[nodiscard]] int client_status_for(int provider_status);

// OpenAI's error type for a status the bridge answers.
[[nodiscard]] const char* error_type_for(int status);

// An OpenAI-shaped error for a provider's refusal, with Retry-After when the
// provider asked for a pause.
[[nodiscard]] http_answer provider_error_answer(int provider_status, std::string_view message,
                                                std::optional<long long> retry_after);

class full_reply final : public chat_reply {
 public:
  full_reply(chat_call call, std::string id, std::time_t created);

  [[nodiscard]] reply_step on_frame(std::string_view payload) override;
  [[nodiscard]] reply_step on_failure(const client_tool::exchange_result& failure) override;

 private:
  // Opens the stream with the role chunk when it is not open yet.
  void open(reply_step& step);
  void add_chunk(reply_step& step, json_object* delta, const char* finish_reason);
  // A chunk whose delta is {"content": text}, as add_chunk would write it.
  void add_text_chunk(reply_step& step, json_object* text);
  void add_tool_call_chunk(reply_step& step, long long index, json_object* id, json_object* name,
                           json_object* arguments);
  // An error: the HTTP answer before the stream, the error event after.
  reply_step error_step(http_answer answer);
  reply_step finish(json_object* reply);

  const chat_call call_;
  const std::string id_;
  const std::time_t created_;
  bool opened_ = false;
  bool sent_text_ = false;
  std::set<long long> started_calls_;  // tool calls whose first chunk is out
  std::string text_chunk_head_;        // a text chunk's bytes before its text
};

}  // namespace bridge
