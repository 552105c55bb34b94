// POST /v1/messages/count_tokens: Anthropic's token count of a Messages
// request, asked of the daemon as a count_tokens request; its one reply
// frame, {"input_tokens": N}, is the answer.
#pragma once

#include "bridge/front.h"

namespace bridge {

[[nodiscard]] front_call count_tokens_front(const front_request& request, const front_context& context);

}  // namespace bridge
