// Request translation for chats that ask for the full reply ("reply": "full"):
// the request is read as an OpenAI chat-completions request and rewritten
// whole by the row's dialect (see dialect_row::full_request_body).
#pragma once

struct json_object;
struct provider_entry;

// "reply" is the string "full".
bool asks_full_reply(json_object* request);

// "stream" is true: the answer is to be relayed as it comes.
bool asks_stream(json_object* request);

// The model a full-mode chat asks for: the request's own (a non-empty
// string) or the row's default.
const char* full_request_model(json_object* request, const provider_entry* row);

// The provider body for a full-mode chat to an HTTP row of the OpenAI-
// compatible, Ollama or Anthropic dialect; owned by the caller. The model is
// the request's own (a non-empty string) or the row's default. Throws
// std::bad_alloc when memory runs out.
json_object* full_request_body(json_object* request, const provider_entry* row);

// The same as malloc'd text in json-c's plain form (what the record's body
// holds), or null when memory runs out.
char* full_request_body_text(json_object* request, const provider_entry* row) noexcept;
