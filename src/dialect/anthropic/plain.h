// Plain chats (no "reply": "full") to Anthropic's row: the Messages body
// Anthropic takes (no system role in "messages", a token limit), and where
// its answer keeps its text and its counts.
#pragma once

#include "dialect/canonical_chat.h"

struct json_object;

namespace dialect::anthropic {

// {"model", "max_tokens": 4096, "messages" without system or role-less
// elements, the client's other members}, as malloc'd text; null when memory
// runs out.
char* plain_chat_body(json_object* request, const char* default_model);

// content[0].text (borrowed), or null.
json_object* plain_answer_text(json_object* parsed);

// usage.input_tokens / usage.output_tokens (borrowed), or false without both.
bool plain_token_counts(json_object* parsed, json_object** tokens_in, json_object** tokens_out);
// A plain answer's counts by class, for the usage by model.
canonical::usage plain_usage(json_object* parsed);

}  // namespace dialect::anthropic
