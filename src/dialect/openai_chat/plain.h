// Plain chats (no "reply": "full") to OpenAI-compatible rows: the body, and
// where the answer keeps its text and its counts.
#pragma once

#include "dialect/canonical_chat.h"

struct json_object;

namespace dialect::openai_chat {

// {"messages", "model", the client's other members}, as malloc'd text; null
// when memory runs out.
char* plain_chat_body(json_object* request, const char* default_model);

// choices[0].message.content (borrowed), or null.
json_object* plain_answer_text(json_object* parsed);

// usage.prompt_tokens / usage.completion_tokens (borrowed), or false without both.
bool plain_token_counts(json_object* parsed, json_object** tokens_in, json_object** tokens_out);

// Ollama's own top-level counts (prompt_eval_count, eval_count) when both
// are there, else the OpenAI-compatible pair it sends on /v1.
bool ollama_plain_token_counts(json_object* parsed, json_object** tokens_in, json_object** tokens_out);
// A plain answer's counts by class, for the usage by model (Ollama's own counts first on its row).
canonical::usage plain_usage(json_object* parsed);
canonical::usage ollama_plain_usage(json_object* parsed);

}  // namespace dialect::openai_chat
