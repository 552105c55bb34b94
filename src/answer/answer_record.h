// What the answer path keeps of a full-mode chat's answer for the ledger and
// the journal: the text, the calls, the counts, or the failure. Running out
// of memory throws std::bad_alloc (json-c's null results too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct json_object;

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

// An answer that has ended: `ok` says which of the two holds.
struct full_outcome {
    bool ok = false;
    full_answer answer;
    full_failure failure;
};

// The calls as the journal line keeps them: [{"id", "name", "arguments"}],
// the arguments as the model's JSON text; null when there are none.
json_object* journal_tool_calls(const std::vector<full_tool_call>& calls);  // owned by the caller

// "Provider error: <message>" cut to 1023 bytes on a character boundary.
full_failure provider_failure(std::string_view message, long status_code, std::optional<int64_t> retry_after_s);

// libcurl's error text as a failure with status 0.
full_failure transfer_failure(const char* error_text);

// What the usage ledger records for a full-mode chat: missing counts are 0.
struct ledger_tokens {
    uint64_t in = 0;
    uint64_t out = 0;
};
ledger_tokens ledger_tokens_of(const full_answer& answer);
