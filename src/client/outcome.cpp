#include "client/outcome.h"

#include "base/daemon_state.h"
#include "provider/catalogue.h"
#include "usage/by_model.h"
#include "usage/usage.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <utility>

void record_usage(const client_conn& conn, json_object* tokens_in, json_object* tokens_out, const char* debug_format) {
    const uint64_t in = tokens_in ? static_cast<uint64_t>(json_object_get_int64(tokens_in)) : 0;
    const uint64_t out = tokens_out ? static_cast<uint64_t>(json_object_get_int64(tokens_out)) : 0;
    record_usage_counts(conn, in, out, debug_format);
}

namespace {

void add_by_model(const client_conn& conn, const chat_tokens& tokens, bool failed, uint64_t latency_ms) {
    if (conn.kind != request_kind::chat) return;
    by_model_chat chat;
    chat.provider = conn.provider->name;
    chat.model = conn.usage_model;
    chat.local = row_costs_nothing(conn.provider);
    chat.failed = failed;
    chat.input = tokens.input;
    chat.output = tokens.output;
    chat.cache_read = tokens.cache_read;
    chat.cache_write = tokens.cache_write;
    chat.reasoning = tokens.reasoning;
    chat.latency_ms = latency_ms;
    by_model_add(chat);
}

}  // namespace

void record_usage_counts(const client_conn& conn, uint64_t in, uint64_t out, const char* debug_format) {
    chat_tokens tokens;
    tokens.input = in;
    tokens.output = out;
    record_chat_tokens(conn, in, out, tokens, false, debug_format);
}

void record_failed_chat(const client_conn& conn) { add_by_model(conn, {}, true, latency_ms_since(conn.mono_start)); }

void note_usage_model(client_conn& conn, const char* model) {
    snprintf(conn.usage_model, sizeof conn.usage_model, "%s", model != nullptr ? model : "");
}

bool row_costs_nothing(const provider_entry* row) {
    return row->companion != nullptr || row->chat_url == nullptr || strncmp(row->chat_url, "http://127.0.0.1", 16) == 0;
}

void record_chat_tokens(const client_conn& conn, uint64_t in, uint64_t out, const chat_tokens& tokens, bool failed,
                        const char* debug_format) {
    const uint64_t latency_ms = latency_ms_since(conn.mono_start);
    usage_add(conn.provider->name, in, out, latency_ms);
    add_by_model(conn, tokens, failed, latency_ms);
    if (debug_mode && debug_format != nullptr)
        fprintf(stderr, debug_format, conn.provider->name, static_cast<unsigned long long>(in),
                static_cast<unsigned long long>(out), static_cast<unsigned long long>(latency_ms));
}

JsonPtr journal_usage(json_object* tokens_in, json_object* tokens_out) {
    JsonPtr usage(json_object_new_object());
    if (usage == nullptr) return nullptr;
    // Literal names, each added once: json-c need not copy or look them up.
    constexpr unsigned k_literal_new_name = JSON_C_OBJECT_ADD_KEY_IS_NEW | JSON_C_OBJECT_ADD_CONSTANT_KEY;
    if (tokens_in) json_object_object_add_ex(usage.get(), "token_in", json_object_get(tokens_in), k_literal_new_name);
    if (tokens_out) json_object_object_add_ex(usage.get(), "token_out", json_object_get(tokens_out), k_literal_new_name);
    return usage;
}

namespace {

later_journal_line taken(client_conn& conn, int status_code, JsonPtr usage) noexcept {
    later_journal_line later;
    if (!log_mode || (conn.kind != request_kind::chat && conn.kind != request_kind::embeddings)) return later;
    later.wanted = true;
    later.entry = std::move(conn.journal);
    later.user = conn.user;
    later.provider = conn.provider->name;
    later.status_code = status_code;
    later.usage = std::move(usage);
    return later;
}

}  // namespace

later_journal_line take_journal_line(client_conn& conn, std::string&& response, int status_code,
                                     JsonPtr usage) noexcept {
    later_journal_line later = taken(conn, status_code, std::move(usage));
    if (!later.wanted) return later;
    later.owned_response = std::move(response);
    return later;
}

later_journal_line take_journal_line(client_conn& conn, const char* borrowed_response, int status_code,
                                     JsonPtr usage) noexcept {
    later_journal_line later = taken(conn, status_code, std::move(usage));
    later.borrowed = true;
    later.borrowed_response = borrowed_response;
    return later;
}

void write_journal_line(later_journal_line& later, const char* response_text) noexcept {
    if (!later.wanted) return;
    if (response_text == nullptr)
        response_text = later.borrowed ? later.borrowed_response : later.owned_response.c_str();
    journal_line line = journal_line_build(
        later.entry, {later.user, later.provider, response_text, later.status_code, later.usage.release(),
                      later.tool_calls.release(), later.divavo.release()});
    journal_line_write(line, STDERR_FILENO);
}

void answer_and_journal(conn_owner conn, const char* reply, uint64_t len, later_journal_line& line) noexcept {
    conn_send_reply(std::move(conn), reply, len);
    write_journal_line(line);
}
