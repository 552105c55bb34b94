// The full reply of a chat that asks for it: one normalised answer whatever
// the provider's dialect (text, tool calls, finish reason, usage, model), or
// one error reply. Pure functions over parsed provider answers; the stream
// accumulators build the same records piece by piece.
// Running out of memory throws std::bad_alloc (json-c's null results too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct json_object;
enum class provider_dialect : unsigned char;

struct full_tool_call {
    std::string id;
    std::string name;
    std::string arguments;  // JSON text, as the model wrote it
};

// The counts the provider reported; a missing one is left out of the reply.
struct full_usage {
    std::optional<int64_t> token_in;  // every input token, cached ones included
    std::optional<int64_t> token_out;
    std::optional<int64_t> token_cached;
    std::optional<int64_t> token_reasoning;
    std::optional<int64_t> token_cache_write;  // of token_in, written to the cache; not in the reply
};

struct full_answer {
    std::string content;  // empty: "content" is null
    std::string reasoning;  // the model's thinking text; empty: no "reasoning" member
    std::vector<full_tool_call> tool_calls;
    std::string finish_reason;  // "stop", "length", "tool_calls" or "content_filter"
    full_usage usage;
    std::optional<std::string> model;
};

struct full_failure {
    std::string error;  // "Provider error: ...", already cut
    long status_code = 0;  // 0: the transfer itself failed
    std::optional<int64_t> retry_after_s;
};

// A non-streamed answer read whole: `ok` says which of the two holds.
struct full_outcome {
    bool ok = false;
    full_answer answer;
    full_failure failure;
};

// {"content", "reasoning" (when the model reasoned), "tool_calls" (when there
// are any), "finish_reason", "usage", "model" (when named)}.
json_object* full_answer_object(const full_answer& answer);  // owned by the caller
std::string full_answer_text(const full_answer& answer);

// The calls as the journal line keeps them: [{"id", "name", "arguments"}],
// the arguments as the model's JSON text; null when there are none.
json_object* journal_tool_calls(const std::vector<full_tool_call>& calls);  // owned by the caller

// {"error", "status_code", "retry_after" (when given)}.
std::string full_failure_text(const full_failure& failure);

// "Provider error: <message>" cut to 1023 bytes on a character boundary.
full_failure provider_failure(std::string_view message, long status_code, std::optional<int64_t> retry_after_s);

// A transfer that failed before an answer came: libcurl's error text, status 0.
full_failure transfer_failure(const char* error_text);

// The provider's own words in an error body: error.message, a string "error",
// a top-level "message" or "detail", the "error" member's JSON, or else the
// body's text. `parsed` may be null.
std::string provider_error_message(json_object* parsed, std::string_view body, long status_code);

// Reads a whole answer. An HTTP status of 400 or more, an "error" member, or a
// body that is not an answer in the dialect give the failure; `parsed` is the
// body's JSON (borrowed) or null when it does not parse.
full_outcome full_outcome_from_body(provider_dialect dialect, long http_status, json_object* parsed,
                                    std::string_view body, std::optional<int64_t> retry_after_s);

// One of the four finish reasons for the provider's own (either dialect's);
// an unknown or missing one counts as "tool_calls" when tools were called,
// else "stop".
std::string_view mapped_finish_reason(std::optional<std::string_view> provider_reason, bool called_tools);

// The thinking text of an OpenAI-compatible message or delta:
// "reasoning_content", or OpenRouter's "reasoning" when that is absent (a
// server that sends both sends the same text twice).
std::optional<std::string_view> openai_reasoning(json_object* message);

// The usage an OpenAI-compatible answer or chunk reports, merged into `usage`:
// "usage" with its details, and for Ollama its own top-level counts when it
// gives both.
void read_openai_usage(json_object* answer, provider_dialect dialect, full_usage* usage);

// Anthropic's counts as they arrive (message_start, then message_delta); the
// input total is computed at the end.
struct anthropic_counts {
    std::optional<int64_t> input, cache_read, cache_creation, output;
    void merge(json_object* usage);  // the members this usage object has
    full_usage totals() const;
};

// What the usage ledger records for a full-mode chat: missing counts are 0.
struct ledger_tokens {
    uint64_t in = 0;
    uint64_t out = 0;
};
ledger_tokens ledger_tokens_of(const full_answer& answer);
