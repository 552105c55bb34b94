// The canonical chat written as an OpenAI Responses request body, for rows
// that take Responses. Called by the full-mode path when the client's format
// is another one (a Responses request to such a row passes through as it is).
//
// What has no Responses form is dropped with a --debug line: stop sequences,
// top_k, seed, cache marks, redacted reasoning, reasoning without its
// encrypted_content. The body always says "store": false unless the client
// asked to store, since every request carries its whole input; reasoning
// then asks for its encrypted_content, so that it can be handed back.
#pragma once

#include "dialect/canonical_chat.h"

#include <string>
#include <string_view>

namespace dialect::responses {

// `model` names the provider's model (empty: the request's own). Throws std::bad_alloc.
std::string encode_request(const canonical::chat_request& request, std::string_view model);

}  // namespace dialect::responses
