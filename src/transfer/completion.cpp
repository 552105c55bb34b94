#include "transfer/completion.h"

#include "client/client_conn.h"
#include "daemon/daemon_state.h"
#include "journal/journal.h"
#include "provider/catalogue.h"
#include "transfer/multiplexer.h"
#include "transfer/reply_translation.h"
#include "usage/usage.h"

#include <curl/curl.h>
#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool is_chat(const client_conn* conn) { return !conn->is_list_models && !conn->is_command; }

// The journal's {"token_in", "token_out"} object, sharing the provider's own values.
json_object* journal_usage_object(const client_conn* conn) {
    if (conn->resp.data == nullptr) return nullptr;
    json_object* parsed = json_tokener_parse(conn->resp.data);
    if (parsed == nullptr) return nullptr;
    json_object *in = nullptr, *out = nullptr;
    json_object* usage = nullptr;
    if (find_token_counts(parsed, conn->provider_name, &in, &out)) {
        usage = json_object_new_object();
        json_object_object_add(usage, "token_in", json_object_get(in));
        json_object_object_add(usage, "token_out", json_object_get(out));
    }
    json_object_put(parsed);
    return usage;
}

void record_chat_usage(const client_conn* conn) {
    if (conn->resp.data == nullptr) return;  // no body, no usage
    uint64_t latency_ms = latency_ms_since(conn->mono_start);
    uint64_t tokens_in = 0, tokens_out = 0;
    json_object* parsed = json_tokener_parse(conn->resp.data);
    json_object *in = nullptr, *out = nullptr;
    bool counted = parsed != nullptr && find_token_counts(parsed, conn->provider_name, &in, &out);
    if (counted) {
        tokens_in = static_cast<uint64_t>(json_object_get_int64(in));
        tokens_out = static_cast<uint64_t>(json_object_get_int64(out));
    }
    json_object_put(parsed);
    usage_add(conn->provider_name, tokens_in, tokens_out, latency_ms);
    if (counted && debug_mode)
        fprintf(stderr, "[DEBUG] Usage: %s +%llu in / +%llu out / %llums\n", conn->provider_name,
                static_cast<unsigned long long>(tokens_in), static_cast<unsigned long long>(tokens_out),
                static_cast<unsigned long long>(latency_ms));
}

std::string body_or_empty_object(const client_conn* conn) {
    if (conn->resp.data == nullptr) return "{}";
    return std::string(conn->resp.data, conn->resp.len);
}

void answer_finished_transfer(client_conn* conn) {
    if (debug_mode)
        fprintf(stderr, "[DEBUG PROVIDER RESPONSE for fd=%d (%s)]:\n%s\n\n", conn->fd, conn->provider_name,
                conn->resp.data ? conn->resp.data : "(null)");

    std::string reply;
    if (conn->is_list_models) {
        std::optional<std::string> models = model_list_reply(conn->provider->name, conn->resp.data);
        if (!models) {
            if (debug_mode) fputs("[ERR] Failed to parse model list response\n", stderr);
            return conn_close(conn);
        }
        reply = std::move(*models);
    } else if (conn->is_command) {
        reply = body_or_empty_object(conn);
    } else {
        record_chat_usage(conn);
        std::string journal_text;
        if (conn->is_hosted) {
            reply = body_or_empty_object(conn);
            journal_text = reply;
        } else {
            chat_content content =
                chat_content_from_body(conn->provider->name, conn->resp.data, conn->resp.data ? conn->resp.len : 0);
            if (content.from_error_member) conn->journal_response = strdup(content.text.c_str());
            reply = content_reply(content.text);
            journal_text = std::move(content.text);
        }
        journal_write(conn, journal_text.c_str(), static_cast<int>(conn->http_status));
    }
    conn_send_reply(conn, reply.data(), reply.size());
}

}  // namespace

void answer_failed_transfer(client_conn* conn) {
    if (debug_mode) fprintf(stderr, "[ERR] Curl: %s\n", conn->error_text);
    std::string journal_text;
    std::string reply = failed_transfer_reply(conn->error_text, &journal_text);
    conn->journal_response = strdup(journal_text.c_str());
    if (is_chat(conn)) journal_write(conn, conn->journal_response, static_cast<int>(conn->http_status));
    conn_send_reply(conn, reply.data(), reply.size());
}

void drain_completed_transfers() {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        // The message does not survive the removal of its handle: copy it first.
        CURL* easy = msg->easy_handle;
        CURLcode result = msg->data.result;

        client_conn* conn = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &conn);
        if (conn == nullptr) {
            curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
            continue;
        }
        if (log_mode) {
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            conn->http_status = status;
            if (is_chat(conn)) conn->usage_json = journal_usage_object(conn);
        }
        curl_multi_remove_handle(multi, easy);
        conn->easy = nullptr;
        curl_easy_cleanup(easy);

        if (result != CURLE_OK)
            answer_failed_transfer(conn);
        else
            answer_finished_transfer(conn);
    }
}
