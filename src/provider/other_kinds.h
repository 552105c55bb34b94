// The opt-in request kinds beside chats ("kind": "embeddings" or
// "count_tokens"): which catalogue rows answer them and where, and the
// bodies those requests send. Routing (daemon/other_kind_routing.cpp) calls
// it; the answers are read by answer/other_kind_answer.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct json_object;
struct provider_entry;

// The row's OpenAI-compatible embeddings endpoint (its chat URL with
// "chat/completions" made "embeddings", so a local server's address from
// the environment holds for both), or null for a row without one.
const char* embeddings_url_of(const provider_entry* row);

// The rows that have an embeddings endpoint, as "a, b and c".
const std::string& rows_with_embeddings();

// How a row counts a request's input tokens.
enum class token_counter : unsigned char {
    anthropic,  // Anthropic's own count_tokens endpoint: {"input_tokens": N} passed on
    llamacpp,   // llama.cpp's POST /tokenize {"content"} -> {"tokens": [...]}
    vllm,       // vLLM's POST /tokenize {"model", "messages"} -> {"count": N}
    estimate,   // no endpoint: estimate_tokens()
};
token_counter token_counter_of(const provider_entry* row);
// Where a row other than an estimating one counts; null for those.
const char* count_tokens_url_of(const provider_entry* row);

// The body an embeddings request sends: the request's JSON text less the
// daemon's members ("kind", "provider", "token"), every other member as the
// client wrote it, in its order. Written over `text` itself (the result is
// never longer) and NUL-terminated; returns its length, or 0 when `text` is
// not one JSON object.
size_t embeddings_body_in_place(char* text, size_t len);

// The texts of an Anthropic Messages request that make its input tokens:
// "system" (a string or text blocks), each message's content (a string, or
// its text, thinking, tool_use input and tool_result texts), and each tool
// definition's JSON text, joined by newlines. Throws std::bad_alloc.
std::string count_tokens_text(json_object* request);

// The estimate for a text: one token for every 4 bytes, rounded up.
inline uint64_t estimate_tokens(size_t text_bytes) { return (text_bytes + 3) / 4; }

// The count_tokens body for `counter` (not `estimate`), as malloc'd text:
// Anthropic's request less the daemon's members ("kind", "format",
// "provider", "token"), with the row's default model when it names none;
// llama.cpp's {"content": text}; vLLM's {"model", "messages"} with one
// message of text per turn (the system text first). `text` is
// count_tokens_text() of the request. Throws std::bad_alloc.
char* count_tokens_body(json_object* request, const provider_entry* row, token_counter counter,
                        const std::string& text);
