// One path for what every road (an HTTP transfer or a companion relay) does
// with a finished request: its usage in the ledger, its journal line, and the
// reply, which goes out before the journal line is built and written.
#pragma once

#include "base/owned_memory.h"
#include "client/client_conn.h"

#include <cstdint>
#include <string>

struct json_object;

// Adds the request to the ledger under its provider: the two counts (a
// missing one counts 0) and the latency since routing. With --debug, prints
// `debug_format` (provider, in, out, milliseconds) unless it is null.
void record_usage(const client_conn& conn, json_object* tokens_in, json_object* tokens_out, const char* debug_format);
// The same with the counts as numbers.
void record_usage_counts(const client_conn& conn, uint64_t tokens_in, uint64_t tokens_out, const char* debug_format);

// A chat's tokens by class, for the usage by model: `input` counts only
// what was neither read from the cache nor written to it.
struct chat_tokens {
    uint64_t input = 0;
    uint64_t output = 0;
    uint64_t cache_read = 0;
    uint64_t cache_write = 0;
    uint64_t reasoning = 0;
};
// The ledger's two counts (as record_usage_counts) and the usage by model's classes.
// `failed`: the provider answered with an error, an error in the usage by model.
void record_chat_tokens(const client_conn& conn, uint64_t ledger_in, uint64_t ledger_out, const chat_tokens& tokens,
                        bool failed, const char* debug_format);
// A chat that reached its provider and got no answer: an error in the usage
// by model (the ledger counts answers only).
void record_failed_chat(const client_conn& conn);
// Keeps the model a chat goes to in the record (cut to fit).
void note_usage_model(client_conn& conn, const char* model);
// Local servers and companions: their chats cost nothing.
bool row_costs_nothing(const provider_entry* row);

// The journal's usage object, sharing the provider's values: "token_in" and
// "token_out" for each count given; null without memory.
[[nodiscard]] JsonPtr journal_usage(json_object* tokens_in, json_object* tokens_out);

// What a chat's journal line is made of, taken out of the record so that the
// line is built and written once the reply is on its way (and the record gone).
struct later_journal_line {
    bool wanted = false;
    journal_entry entry;
    const char* user = nullptr;      // the loop's cached name, as in the record
    const char* provider = nullptr;  // static, the catalogue row's name
    std::string owned_response;
    bool borrowed = false;
    const char* borrowed_response = nullptr;  // null: the line has no "response" member
    int status_code = 0;
    JsonPtr usage;
    JsonPtr tool_calls;  // a full reply's calls, for the line's "tool_calls"; null: none
    JsonPtr divavo;      // the attempts of a chat that asked for retries; null: none
};

// For a chat with the journal on, takes its entry out of the record; takes no
// memory of its own, so that it cannot fail. `response` is kept.
[[nodiscard]] later_journal_line take_journal_line(client_conn& conn, std::string&& response, int status_code,
                                                   JsonPtr usage) noexcept;
// The same with a response text that the caller keeps alive until the line is written.
[[nodiscard]] later_journal_line take_journal_line(client_conn& conn, const char* borrowed_response,
                                                   int status_code, JsonPtr usage) noexcept;

// Builds and writes the line; `response_text` stands in for the taken text
// when given (a fixed text needs no memory of its own).
void write_journal_line(later_journal_line& later, const char* response_text = nullptr) noexcept;

// The reply first, then the journal line: the line waits for nobody.
void answer_and_journal(conn_owner conn, const char* reply, uint64_t len, later_journal_line& line) noexcept;
