// The body for an OpenAI-compatible row of a full-mode chat in divavo's own
// request shape, or in OpenAI's (the same): the request as the client wrote
// it, without the daemon's own members, the model first; a streamed chat
// asks for the usage chunk the ledger records.
#pragma once

struct json_object;

namespace dialect::openai_chat {

// Owned by the caller; `request` is borrowed. Throws std::bad_alloc.
json_object* full_request_body(json_object* request, const char* model);

}  // namespace dialect::openai_chat
