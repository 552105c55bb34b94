#include "transfer/completion.h"

#include "base/daemon_state.h"
#include "base/json_parse.h"
#include "base/owned_memory.h"
#include "client/client_conn.h"
#include "journal/journal.h"
#include "provider/catalogue.h"
#include "transfer/capture.h"
#include "transfer/reply_translation.h"
#include "usage/usage.h"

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

// The journal's {"token_in", "token_out"} object, sharing the provider's own
// values; null without them (or without memory: the journal never stops a request).
json_object* journal_usage_object(json_object* parsed, provider_dialect dialect) {
    json_object *in = nullptr, *out = nullptr;
    if (parsed == nullptr || !find_token_counts(parsed, dialect, &in, &out)) return nullptr;
    json_object* usage = json_object_new_object();
    if (usage == nullptr) return nullptr;
    json_object_object_add(usage, "token_in", json_object_get(in));
    json_object_object_add(usage, "token_out", json_object_get(out));
    return usage;
}

void record_chat_usage(const client_conn* conn, json_object* parsed) {
    if (conn->http.resp.data == nullptr) return;  // no body, no usage
    uint64_t latency_ms = latency_ms_since(conn->mono_start);
    uint64_t tokens_in = 0, tokens_out = 0;
    json_object *in = nullptr, *out = nullptr;
    bool counted = parsed != nullptr && find_token_counts(parsed, conn->provider->dialect, &in, &out);
    if (counted) {
        tokens_in = static_cast<uint64_t>(json_object_get_int64(in));
        tokens_out = static_cast<uint64_t>(json_object_get_int64(out));
    }
    usage_add(conn->provider_name, tokens_in, tokens_out, latency_ms);
    if (counted && debug_mode)
        fprintf(stderr, "[DEBUG] Usage: %s +%llu in / +%llu out / %llums\n", conn->provider_name,
                static_cast<unsigned long long>(tokens_in), static_cast<unsigned long long>(tokens_out),
                static_cast<unsigned long long>(latency_ms));
}

// What a chat's journal line is made of, taken out of the record so that the
// line is built and written once the reply is on its way (and the record gone).
struct later_journal_line {
    bool wanted = false;
    journal_entry entry;
    const char* user = nullptr;      // static, as in the record
    const char* provider = nullptr;  // static, as in the record
    std::string response;
    int status_code = 0;
    JsonPtr usage;
};

// Takes no memory of its own, so that it cannot fail.
later_journal_line take_journal_line(client_conn* conn, std::string&& response_text) noexcept {
    later_journal_line later;
    if (!log_mode || !is_chat(conn)) return later;
    later.wanted = true;
    later.entry = std::move(conn->journal);
    later.user = conn->user;
    later.provider = conn->provider_name;
    later.response = std::move(response_text);
    later.status_code = static_cast<int>(conn->http_status);
    later.usage = std::move(conn->usage_json);
    return later;
}

// Builds and writes the line; `response_text` stands in for the taken text
// when given (a fixed text needs no memory of its own).
void write_journal_line(later_journal_line& later, const char* response_text = nullptr) noexcept {
    if (!later.wanted) return;
    if (response_text == nullptr) response_text = later.response.c_str();
    journal_line line = journal_line_build(
        later.entry, {later.user, later.provider, response_text, later.status_code, later.usage.release()});
    journal_line_write(line, STDERR_FILENO);
}

std::string body_or_empty_object(const client_conn* conn) {
    if (conn->http.resp.data == nullptr) return "{}";
    return std::string(conn->http.resp.data.get(), conn->http.resp.len);
}

// No memory for this connection's reply: it alone ends, without a reply.
void answer_out_of_memory(conn_owner conn) noexcept {
    if (debug_mode) fprintf(stderr, "[ERR] Failed to allocate memory for the reply to fd=%d\n", conn->fd);
    later_journal_line line = take_journal_line(conn.get(), std::string());
    conn.reset();
    write_journal_line(line, "Failed to allocate memory");
}

void answer_finished_transfer(conn_owner conn, json_object* parsed) noexcept {
    if (debug_mode)
        fprintf(stderr, "[DEBUG PROVIDER RESPONSE for fd=%d (%s)]:\n%s\n\n", conn->fd, conn->provider_name,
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
            record_chat_usage(conn.get(), parsed);
            std::string journal_text;
            if (conn->provider->dialect == provider_dialect::hosted) {
                reply = body_or_empty_object(conn.get());
                journal_text = reply;
            } else {
                chat_content content = chat_content_from_body(conn->provider->dialect, parsed, conn->http.resp.data.get(),
                                                              conn->http.resp.data ? conn->http.resp.len : 0);
                reply = content_reply(content.text);
                journal_text = std::move(content.text);
            }
            line = take_journal_line(conn.get(), std::move(journal_text));
        }
    } catch (const std::bad_alloc&) {
        return answer_out_of_memory(std::move(conn));
    }
    // The reply first: the journal line waits for nobody.
    conn_send_reply(std::move(conn), reply.data(), reply.size());
    write_journal_line(line);
}

}  // namespace

void answer_failed_transfer(conn_owner conn) noexcept {
    if (debug_mode) fprintf(stderr, "[ERR] Curl: %s\n", conn->http.error_text);
    std::string reply;
    std::string journal_text;
    try {
        reply = failed_transfer_reply(conn->http.error_text, &journal_text);
    } catch (const std::bad_alloc&) {
        return answer_out_of_memory(std::move(conn));
    }
    later_journal_line line = take_journal_line(conn.get(), std::move(journal_text));
    conn_send_reply(std::move(conn), reply.data(), reply.size());
    write_journal_line(line);
}

void answer_transfer(conn_owner conn, bool transfer_ok) noexcept {
    JsonPtr parsed = parsed_body(conn.get(), transfer_ok);
    if (log_mode && is_chat(conn.get())) conn->usage_json.reset(journal_usage_object(parsed.get(), conn->provider->dialect));
    if (transfer_ok) return answer_finished_transfer(std::move(conn), parsed.get());
    if (conn->http.resp.over_limit)
        snprintf(conn->http.error_text, sizeof conn->http.error_text, "Response body larger than %llu MiB",
                 static_cast<unsigned long long>(k_max_response_len >> 20));
    answer_failed_transfer(std::move(conn));
}
