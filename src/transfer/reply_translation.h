// Turning a provider's answer into the client's reply, per dialect. Pure
// functions over the response body text; the completion path calls them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct json_object;

// The provider's two token-count values (borrowed from `body`), or false when
// either is missing. "anthropic" reads usage.input_tokens/output_tokens;
// "ollama" its native top-level counts when both are there, else the
// OpenAI-compatible usage pair it sends on /v1; everyone else usage.prompt_tokens/completion_tokens.
bool find_token_counts(json_object* body, const char* provider_name, json_object** tokens_in, json_object** tokens_out);

// "Provider Error: <spaced JSON of the member>", cut at 1023 bytes.
std::string provider_error_text(json_object* error_member);

struct chat_content {
    std::string text;           // what goes into {"content": ...}
    bool from_error_member;     // built from an "error" member (kept for the journal)
};

// The content of a translated chat answer: the dialect's text, the error
// member's text, or the whole body when neither is there.
chat_content chat_content_from_body(const char* row_name, const char* body, size_t body_len);

// {"content": text} in json-c's plain form.
std::string content_reply(const std::string& text);

// The reply to a model-list request, or nullopt when the body does not parse
// (the connection then closes without a reply).
std::optional<std::string> model_list_reply(const char* row_name, const char* body);

// {"error": "Provider error: <error_text>"} in json-c's spaced form.
std::string failed_transfer_reply(const char* error_text, std::string* journal_text);
