#include "answer/other_kind_answer.h"

#include "base/daemon_state.h"
#include "base/frame_codec.h"
#include "base/json_build.h"
#include "base/json_parse.h"
#include "base/json_scan.h"
#include "client/outcome.h"
#include "dialect/error_types.h"
#include "provider/catalogue.h"
#include "provider/other_kinds.h"
#include "answer/answer_record.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

using namespace json_build;

namespace {

// Room for the reply frame's length in front of the body.
constexpr uint64_t k_frame_head = 4;
// An error body is read whole only up to this size: a large body that is
// no answer is no provider's error either.
constexpr size_t k_max_error_body = 1 << 20;

}  // namespace

namespace {

// The body's size as announced, 0 when unknown or beyond the limit.
uint64_t announced_len(CURL* easy) {
    curl_off_t len = -1;
    if (easy == nullptr || curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK) return 0;
    return len > 0 && static_cast<uint64_t>(len) <= k_max_vectors_len ? static_cast<uint64_t>(len) : 0;
}

// CURLOPT_WRITEFUNCTION; userdata is the record.
size_t on_other_kind_body(char* bytes, size_t size, size_t count, void* userdata) noexcept {
    auto& conn = *static_cast<client_conn*>(userdata);
    response_buffer* resp = &conn.http.resp;
    const size_t n = size * count;
    const uint64_t have = resp->len == 0 ? k_frame_head : resp->len;
    if (n > k_max_vectors_len + k_frame_head - have) {
        resp->over_limit = true;
        return CURL_WRITEFUNC_ERROR;
    }
    const uint64_t need = have + n + 1;
    if (resp->cap < need) {
        const uint64_t announced = resp->cap == 0 ? announced_len(conn.http.easy) + k_frame_head + 1 : 0;
        uint64_t cap = resp->cap ? resp->cap * 2 : std::max<uint64_t>(announced, 64 * 1024);
        while (cap < need) cap *= 2;
        if (cap > k_max_vectors_len + k_frame_head + 1) cap = k_max_vectors_len + k_frame_head + 1;
        // A large block grows by remapping its pages: nothing is copied, and
        // the pages not yet written cost nothing.
        char* grown = static_cast<char*>(realloc(resp->data.get(), cap));
        if (grown == nullptr) return 0;  // libcurl ends the transfer with a write error
        (void)resp->data.release();
        resp->data.reset(grown);
        resp->cap = cap;
    }
    if (n > 0) memcpy(resp->data.get() + have, bytes, n);
    resp->len = have + n;
    resp->data.get()[resp->len] = '\0';
    return n;
}

}  // namespace

void configure_other_kind_answer(client_conn& conn, CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_other_kind_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &conn);
}

std::string other_kind_error(long status, std::string_view text, std::optional<int64_t> retry_after_s) {
    ptr ours(allocated(json_object_new_object()));
    add(ours.get(), "status_code", json_object_new_int64(status));
    if (retry_after_s) add(ours.get(), "retry_after", json_object_new_int64(*retry_after_s));
    ptr obj(allocated(json_object_new_object()));
    add(obj.get(), "error", new_string(text));
    add(obj.get(), "status_code", json_object_new_int64(status));
    add(obj.get(), "divavo", ours.release());
    return text_of(obj.get());
}

std::string input_tokens_reply(uint64_t tokens, bool estimate) {
    std::string reply = "{\"input_tokens\":" + std::to_string(tokens);
    if (estimate) reply += ",\"divavo\":{\"estimate\":true}";
    return reply + "}";
}

std::optional<embeddings_facts> read_embeddings_answer(std::string_view body, bool count_vectors) {
    embeddings_facts facts;
    std::string_view data, usage;
    const bool whole = json_scan::for_each_member(body, [&](const json_scan::member& m) {
        if (m.key == "data") data = m.value;
        else if (m.key == "usage") usage = m.value;
        else if (m.key == "error") facts.error = m.value;
        return true;
    });
    if (!whole) return std::nullopt;
    facts.has_data = data.starts_with('[');
    if (facts.has_data && count_vectors)
        json_scan::for_each_element(data, [&](std::string_view) {
            ++facts.vectors;
            return true;
        });
    if (usage.starts_with('{')) {
        JsonPtr parsed(parse_json_bytes(usage.data(), usage.size()));
        facts.prompt_tokens = count_member(parsed.get(), "prompt_tokens");
    }
    if (facts.error == "null") facts.error = {};
    return facts;
}

std::optional<int64_t> counted_tokens(std::string_view body) {
    JsonPtr parsed(body.size() <= k_max_error_body ? parse_json_bytes(body.data(), body.size()) : nullptr);
    if (auto n = count_member(parsed.get(), "input_tokens")) return n;
    if (auto n = count_member(parsed.get(), "count")) return n;
    if (json_object* tokens = typed_member(parsed.get(), "tokens", json_type_array))
        return static_cast<int64_t>(json_object_array_length(tokens));
    return std::nullopt;
}

namespace {

std::string_view body_of(const client_conn& conn) {
    const response_buffer& resp = conn.http.resp;
    if (resp.data == nullptr || resp.len < k_frame_head) return {};
    return {resp.data.get() + k_frame_head, resp.len - k_frame_head};
}

// The provider's own words for an answer that is no answer.
std::string failure_words(std::string_view body, long status) {
    JsonPtr parsed(body.size() <= k_max_error_body ? parse_json_bytes(body.data(), body.size()) : nullptr);
    if (parsed == nullptr && body.size() > k_max_error_body) return "the provider's answer is no JSON object";
    return dialect::provider_error_words(parsed.get(), body, status);
}

// The status an error reply carries: the provider's, or 502 when a 2xx
// answer was no answer.
long error_status(long http_status) { return http_status >= 400 ? http_status : 502; }

// The body, as the provider sent it, becomes the reply frame: its length
// goes into the 4 bytes kept free in front, and the buffer moves to the
// record's writer. Returns false when it cannot (the writer holds a frame).
bool send_body_as_frame(conn_owner& conn) {
    response_buffer& resp = conn->http.resp;
    frame_out& out = conn->out;
    if (resp.data == nullptr || out.len != 0) return false;
    frame_put_length(reinterpret_cast<unsigned char*>(resp.data.get()), static_cast<uint32_t>(resp.len - k_frame_head));
    out.bytes.reset(reinterpret_cast<unsigned char*>(resp.data.release()));
    out.len = resp.len;
    out.off = 0;
    out.cap = resp.cap;
    resp.len = resp.cap = 0;
    conn_flush(std::move(conn));
    return true;
}

void answer_text(conn_owner conn, const std::string& reply, later_journal_line& line) {
    answer_and_journal(std::move(conn), reply.data(), reply.size(), line);
}

void answer_embeddings(conn_owner conn, bool transfer_ok, long http_status) {
    const std::optional<int64_t> retry = conn->http.retry_after_s;
    const int journal_status = static_cast<int>(http_status);
    if (!transfer_ok) {
        // Not counted, as a chat whose transfer failed is not.
        later_journal_line line;
        std::string error = transfer_failure(conn->http.error_text).error;
        const std::string reply = other_kind_error(0, error, std::nullopt);
        line = take_journal_line(*conn, std::move(error), journal_status, nullptr);
        return answer_text(std::move(conn), reply, line);
    }
    const std::string_view body = body_of(*conn);
    const std::optional<embeddings_facts> facts = read_embeddings_answer(body, log_mode);
    const bool answered = http_status < 400 && facts && facts->has_data && facts->error.empty();
    const uint64_t tokens = answered && facts->prompt_tokens ? static_cast<uint64_t>(*facts->prompt_tokens) : 0;
    record_usage_counts(*conn, tokens, 0, answered ? "[DEBUG] Usage: %s +%llu in / +%llu out / %llums\n" : nullptr);
    if (!answered) {
        const long status = error_status(http_status);
        std::string error = provider_failure(failure_words(body, http_status), status, retry).error;
        const std::string reply = other_kind_error(status, error, retry);
        later_journal_line line = take_journal_line(*conn, std::move(error), journal_status, nullptr);
        return answer_text(std::move(conn), reply, line);
    }
    JsonPtr usage;
    if (log_mode && facts->prompt_tokens) {
        JsonPtr in(json_object_new_int64(*facts->prompt_tokens));
        usage = journal_usage(in.get(), nullptr);
    }
    later_journal_line line = take_journal_line(
        *conn, std::to_string(facts->vectors) + (facts->vectors == 1 ? " vector" : " vectors"), journal_status,
        std::move(usage));
    if (!send_body_as_frame(conn)) return answer_text(std::move(conn), std::string(body), line);
    write_journal_line(line);
}

void answer_count_tokens(conn_owner conn, bool transfer_ok, long http_status) {
    later_journal_line none;  // counting writes no journal line
    const std::string_view body = transfer_ok ? body_of(*conn) : std::string_view();
    const std::optional<int64_t> counted =
        transfer_ok && http_status < 400 ? counted_tokens(body) : std::nullopt;
    if (token_counter_of(conn->provider) == token_counter::anthropic) {
        if (counted) {
            // Anthropic's own answer, passed on.
            if (send_body_as_frame(conn)) return;
            return answer_text(std::move(conn), std::string(body), none);
        }
        const long status = transfer_ok ? error_status(http_status) : 0;
        const std::string words = transfer_ok ? failure_words(body, http_status) : std::string(conn->http.error_text);
        const std::string reply =
            other_kind_error(status, provider_failure(words, status, conn->http.retry_after_s).error,
                             conn->http.retry_after_s);
        return answer_text(std::move(conn), reply, none);
    }
    if (!counted && debug_mode)
        fprintf(stderr, "[DEBUG] %s could not count tokens (status %ld): estimated\n", conn->provider->name,
                http_status);
    const std::string reply = counted ? input_tokens_reply(static_cast<uint64_t>(*counted), false)
                                      : input_tokens_reply(conn->http.token_estimate, true);
    answer_text(std::move(conn), reply, none);
}

}  // namespace

void answer_other_kind(conn_owner conn, bool transfer_ok, long http_status) noexcept {
    if (!transfer_ok && conn->http.resp.over_limit)
        snprintf(conn->http.error_text, sizeof conn->http.error_text, "Response body larger than %llu MiB",
                 static_cast<unsigned long long>(k_max_vectors_len >> 20));
    if (debug_mode && !transfer_ok) fprintf(stderr, "[ERR] Curl: %s\n", conn->http.error_text);
    if (debug_mode && transfer_ok)
        fprintf(stderr, "[DEBUG PROVIDER RESPONSE for fd=%d (%s)]: status %ld, %zu bytes\n", conn->fd,
                conn->provider->name, http_status, body_of(*conn).size());
    // Without memory for its reply, this connection alone ends.
    try {
        if (conn->kind == request_kind::embeddings) return answer_embeddings(std::move(conn), transfer_ok, http_status);
        return answer_count_tokens(std::move(conn), transfer_ok, http_status);
    } catch (const std::bad_alloc&) {
        if (debug_mode) fputs("[ERR] Failed to allocate memory for an answer\n", stderr);
    }
}
