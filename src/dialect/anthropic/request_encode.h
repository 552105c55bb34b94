// The Anthropic Messages body for a canonical chat: what the daemon sends to
// an Anthropic row when the client spoke another format. The answer path
// calls it once per chat.
#pragma once

#include "dialect/canonical_chat.h"

#include <string>
#include <string_view>

namespace dialect::anthropic {

// The body's JSON text, for `model` (the request's own when empty).
// Throws std::bad_alloc.
std::string encode_request(const canonical::chat_request& request, std::string_view model);

}  // namespace dialect::anthropic
