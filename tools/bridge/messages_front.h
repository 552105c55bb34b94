// POST /v1/messages (also with ?beta=true): Anthropic's Messages API, asked
// of the daemon in Anthropic's format, whole or streamed. The
// anthropic-version and anthropic-beta headers go with the request to the
// anthropic row.
#pragma once

#include "bridge/front.h"
#include "bridge/json_text.h"

namespace bridge {

[[nodiscard]] front_call messages_front(const front_request& request, const front_context& context);

// {"anthropic-version": ..., "anthropic-beta": ...} of those sent; null when none.
[[nodiscard]] JsonPtr anthropic_headers_of(const front_request& request);

}  // namespace bridge
