// POST /v1/chat/completions: OpenAI's chat completions (openai_shape.h,
// full_reply.h and chat_reply.h hold its rules).
#pragma once

#include "bridge/front.h"

namespace bridge {

[[nodiscard]] front_call chat_front(const front_request& request, const front_context& context);

}  // namespace bridge
