// Turning a provider's answer into the client's reply, per dialect. Pure
// functions over the response body, parsed once by the completion path.
// Running out of memory throws std::bad_alloc (json-c's null results too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct json_object;
enum class provider_dialect : unsigned char;

// The provider's two token-count values (borrowed from `body`), or false when
// either is missing. Anthropic reads usage.input_tokens/output_tokens;
// Ollama its native top-level counts when both are there, else the
// OpenAI-compatible usage pair it sends on /v1; everyone else usage.prompt_tokens/completion_tokens.
bool find_token_counts(json_object* body, provider_dialect dialect, json_object** tokens_in, json_object** tokens_out);

// "Provider Error: <spaced JSON of the member>", cut to at most 1023 bytes
// without splitting a character.
std::string provider_error_text(json_object* error_member);

struct chat_content {
    std::string text;           // what goes into {"content": ...}
    bool from_error_member;     // built from an "error" member (kept for the journal)
};

// The content of a translated chat answer: the dialect's text, the error
// member's text, or the whole body when neither is there. `parsed` is the
// body's JSON (borrowed), or null when it does not parse.
chat_content chat_content_from_body(provider_dialect dialect, json_object* parsed, const char* body, size_t body_len);

// {"content": text} in json-c's plain form.
std::string content_reply(const std::string& text);

// The reply to a model-list request from the parsed body (borrowed), or
// nullopt when there is none (the connection then closes without a reply).
std::optional<std::string> model_list_reply(provider_dialect dialect, json_object* parsed);

// {"error": "Provider error: <error_text>"} in json-c's spaced form, the text
// cut like provider_error_text.
std::string failed_transfer_reply(const char* error_text, std::string* journal_text);
