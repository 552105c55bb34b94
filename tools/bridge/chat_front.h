// POST /v1/chat/completions: OpenAI's chat completions. The HTTP rows are
// asked in OpenAI's own format and their chunks handed on as they come
// (format_reply.h); the companions and the hosted service, whose answers the
// daemon relays as they come, are asked for the plain reply, which the
// bridge answers as a chat.completion (openai_shape.h, chat_reply.h).
#pragma once

#include "bridge/front.h"

namespace bridge {

[[nodiscard]] front_call chat_front(const front_request& request, const front_context& context);

}  // namespace bridge
