#include "answer/completion.h"

#include "base/daemon_state.h"
#include "base/json_parse.h"
#include "base/owned_memory.h"
#include "client/client_conn.h"
#include "client/outcome.h"
#include "dialect/dialect_table.h"
#include "journal/journal.h"
#include "provider/catalogue.h"
#include "transfer/capture.h"
#include "answer/full_completion.h"
#include "answer/reply_translation.h"
#include "answer/other_kind_answer.h"
#include "answer/usage_classes.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>
#include <utility>

namespace {

bool is_chat(const client_conn* conn) { return conn->kind == request_kind::chat; }

// The body as JSON, parsed once for everyone who reads it (usage, journal,
// reply); null when nobody needs it, it is absent or cut off, or it does not parse.
JsonPtr parsed_body(const client_conn* conn, bool transfer_ok) {
    bool needed = conn->kind != request_kind::command && (transfer_ok || (log_mode && is_chat(conn)));
    if (!needed || conn->http.resp.data == nullptr || conn->http.resp.over_limit) return nullptr;
    return JsonPtr(parse_json_text(conn->http.resp.data.get(), conn->http.resp.len));
}

// The provider's two counts (borrowed from the body), or false without both.
bool token_counts(const client_conn* conn, json_object* parsed, json_object** in, json_object** out) {
    *in = *out = nullptr;
    return parsed != nullptr && find_token_counts(parsed, conn->provider->dialect, in, out);
}

// The journal's usage object: null without both counts (or without memory:
// the journal never stops a request).
JsonPtr chat_journal_usage(const client_conn* conn, json_object* parsed) {
    json_object *in = nullptr, *out = nullptr;
    if (!log_mode || !is_chat(conn) || !token_counts(conn, parsed, &in, &out)) return nullptr;
    return journal_usage(in, out);
}

void record_chat_usage(const client_conn* conn, json_object* parsed, int status_code) {
    // No body: nothing for the ledger, an error for the usage by model.
    if (conn->http.resp.data == nullptr) return record_failed_chat(*conn);
    json_object *in = nullptr, *out = nullptr;
    const bool counted = token_counts(conn, parsed, &in, &out);
    const uint64_t in_n = counted ? static_cast<uint64_t>(json_object_get_int64(in)) : 0;
    const uint64_t out_n = counted ? static_cast<uint64_t>(json_object_get_int64(out)) : 0;
    chat_tokens tokens = chat_tokens_of_body(conn->provider->dialect, parsed);
    // The hosted service's counts are only where the ledger finds them.
    if (tokens.input == 0 && tokens.output == 0 && tokens.cache_read == 0 && tokens.cache_write == 0) {
        tokens.input = in_n;
        tokens.output = out_n;
    }
    // An answer is an error as the plain reply tells it ("Provider Error: ..."
    // for an "error" member); the status is known here only under --log.
    const bool failed = status_code >= 400 || (json_object_is_type(parsed, json_type_object) &&
                                               json_object_object_get_ex(parsed, "error", nullptr));
    record_chat_tokens(*conn, in_n, out_n, tokens, failed,
                       counted ? "[DEBUG] Usage: %s +%llu in / +%llu out / %llums\n" : nullptr);
}

std::string body_or_empty_object(const client_conn* conn) {
    if (conn->http.resp.data == nullptr) return "{}";
    return std::string(conn->http.resp.data.get(), conn->http.resp.len);
}

// No memory for this connection's reply: it alone ends, without a reply.
void answer_out_of_memory(conn_owner conn, int status_code, JsonPtr usage) noexcept {
    if (debug_mode) fprintf(stderr, "[ERR] Failed to allocate memory for the reply to fd=%d\n", conn->fd);
    later_journal_line line = take_journal_line(*conn, std::string(), status_code, std::move(usage));
    conn.reset();
    write_journal_line(line, "Failed to allocate memory");
}

void answer_finished_transfer(conn_owner conn, json_object* parsed, int status_code, JsonPtr usage) noexcept {
    if (debug_mode)
        fprintf(stderr, "[DEBUG PROVIDER RESPONSE for fd=%d (%s)]:\n%s\n\n", conn->fd, conn->provider->name,
                conn->http.resp.data ? conn->http.resp.data.get() : "(null)");

    std::string reply;
    later_journal_line line;
    try {
        if (conn->kind == request_kind::model_list) {
            std::optional<std::string> models = model_list_reply(conn->provider->dialect, parsed);
            if (!models) {
                if (debug_mode) fputs("[ERR] Failed to parse model list response\n", stderr);
                return;
            }
            reply = std::move(*models);
        } else if (conn->kind == request_kind::command) {
            reply = body_or_empty_object(conn.get());
        } else {
            record_chat_usage(conn.get(), parsed, status_code);
            std::string journal_text;
            if (dialect::dialect_row_of(conn->provider->dialect).passes_through) {
                reply = body_or_empty_object(conn.get());
                journal_text = reply;
            } else {
                chat_content content = chat_content_from_body(conn->provider->dialect, parsed, conn->http.resp.data.get(),
                                                              conn->http.resp.data ? conn->http.resp.len : 0);
                reply = content_reply(content.text);
                journal_text = std::move(content.text);
            }
            line = take_journal_line(*conn, std::move(journal_text), status_code, std::move(usage));
        }
    } catch (const std::bad_alloc&) {
        return answer_out_of_memory(std::move(conn), status_code, std::move(usage));
    }
    answer_and_journal(std::move(conn), reply.data(), reply.size(), line);
}

void answer_with_error(conn_owner conn, int status_code, JsonPtr usage) noexcept {
    if (debug_mode) fprintf(stderr, "[ERR] Curl: %s\n", conn->http.error_text);
    if (is_chat(conn.get())) record_failed_chat(*conn);
    std::string reply;
    std::string journal_text;
    try {
        reply = failed_transfer_reply(conn->http.error_text, &journal_text);
    } catch (const std::bad_alloc&) {
        return answer_out_of_memory(std::move(conn), status_code, std::move(usage));
    }
    later_journal_line line = take_journal_line(*conn, std::move(journal_text), status_code, std::move(usage));
    answer_and_journal(std::move(conn), reply.data(), reply.size(), line);
}

}  // namespace

void answer_failed_transfer(conn_owner conn) noexcept {
    if (is_other_kind(conn->kind)) return answer_other_kind(std::move(conn), false, 0);
    if (conn->http.shape != reply_shape::plain) return answer_full_transfer(std::move(conn), false, 0);
    answer_with_error(std::move(conn), 0, nullptr);
}

void answer_transfer(conn_owner conn, bool transfer_ok, long http_status) noexcept {
    if (is_other_kind(conn->kind)) return answer_other_kind(std::move(conn), transfer_ok, http_status);
    if (conn->http.shape != reply_shape::plain)
        return answer_full_transfer(std::move(conn), transfer_ok, http_status);
    JsonPtr parsed = parsed_body(conn.get(), transfer_ok);
    JsonPtr usage = chat_journal_usage(conn.get(), parsed.get());
    const int status_code = static_cast<int>(http_status);
    if (transfer_ok) return answer_finished_transfer(std::move(conn), parsed.get(), status_code, std::move(usage));
    if (conn->http.resp.over_limit)
        snprintf(conn->http.error_text, sizeof conn->http.error_text, "Response body larger than %llu MiB",
                 static_cast<unsigned long long>(k_max_response_len >> 20));
    answer_with_error(std::move(conn), status_code, std::move(usage));
}
