// The Anthropic Messages body for a full-mode chat that names no format: the
// request is divavo's own shape (an OpenAI chat-completions request) and is
// rewritten whole, as json-c writes it plainly.
#pragma once

struct json_object;

namespace dialect::anthropic {

// Owned by the caller; `request` is borrowed. Throws std::bad_alloc.
json_object* full_request_body(json_object* request, const char* model);

}  // namespace dialect::anthropic
