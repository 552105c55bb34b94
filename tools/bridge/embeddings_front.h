// POST /v1/embeddings: OpenAI's embeddings, asked of the daemon as an
// embeddings request; its one reply frame, the provider's embeddings object,
// is the answer.
#pragma once

#include "bridge/front.h"

namespace bridge {

[[nodiscard]] front_call embeddings_front(const front_request& request, const front_context& context);

}  // namespace bridge
