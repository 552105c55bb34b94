#include "bridge/chat_front.h"

namespace bridge {

front_call chat_front(const front_request& request, const front_context& context) {
  retry_asks asks;
  if (const char* retries = request.header("x-divavo-retries")) asks.retries = retries;
  if (const char* fallback = request.header("x-divavo-fallback")) asks.fallback = fallback;
  chat_call chat = prepare_chat(request.body, context.find_key, context.chat_frames, asks);
  if (chat.refusal) return answered(std::move(*chat.refusal));
  front_call call;
  call.reader = reply_reader_for(chat, context.completion_id, context.now);
  call.frame_request = std::move(chat.frame_request);
  return call;
}

}  // namespace bridge
