// OpenAI Responses requests (POST /v1/responses, as Codex CLI, the AI SDK's
// OpenAI provider and openai.responses.create send them) read into the
// canonical chat. Called by the full-mode path for a "responses" request.
//
// Choices a reader should know:
// - system and developer messages anywhere in `input` join `instructions`
//   in the canonical system text, in their order;
// - a reasoning item becomes one reasoning part: its summary texts joined by
//   a blank line (or its reasoning_text content when it has no summary), its
//   encrypted_content as the part's signature (the opaque proof a provider
//   checks when the reasoning comes back), its id as the part's id;
// - text.format becomes the chat completions' response_format JSON text
//   ({"type":"json_schema","json_schema":{...}} or {"type":"json_object"});
// - previous_response_id and conversation are refused: nothing is kept
//   between requests, so the whole input must come each time;
// - store: true is recorded (options.store) for the row to decide.
#pragma once

#include "dialect/canonical_chat.h"

#include <string>
#include <string_view>

namespace dialect::responses {

// False: *error is the client-facing message of a 400.
bool decode_request(std::string_view json, canonical::chat_request* out, std::string* error);

}  // namespace dialect::responses
