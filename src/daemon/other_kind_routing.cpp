#include "daemon/other_kind_routing.h"

#include "base/daemon_state.h"
#include "base/frame_codec.h"
#include "base/json_build.h"
#include "base/json_parse.h"
#include "base/json_scan.h"
#include "base/utf8_cut.h"
#include "client/loop_state.h"
#include "daemon/routing.h"
#include "journal/journal.h"
#include "provider/catalogue.h"
#include "provider/other_kinds.h"
#include "provider/translation.h"
#include "transfer/multiplexer.h"
#include "answer/other_kind_answer.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

using namespace json_build;

namespace {

// The journal keeps this much of an embeddings request's input texts.
constexpr size_t k_journal_input_bytes = 16 * 1024;

void refuse(conn_owner conn, long status, const std::string& text) {
    if (debug_mode) fprintf(stderr, "[ERR] Refused request: %s\n", text.c_str());
    const std::string reply = other_kind_error(status, text, std::nullopt);
    conn_send_reply(std::move(conn), reply.data(), reply.size());
}

std::string_view request_text(const client_conn& conn) {
    return {reinterpret_cast<const char*>(conn.in.payload.get()), conn.in.len};
}

// The request's members as a json-c object, "input" left out (it is sent
// on unread); null when a member's value is no JSON.
JsonPtr members_but_input(std::string_view text) {
    ptr members(allocated(json_object_new_object()));
    bool parsed = true;
    const bool whole = json_scan::for_each_member(text, [&](const json_scan::member& m) {
        if (m.key == "input") return true;
        // A key written with escapes is read as json-c reads it.
        std::string key(m.key);
        if (key.find('\\') != std::string::npos) {
            JsonPtr decoded(parse_json_bytes(text.data() + m.begin, m.key.size() + 2));
            if (!json_object_is_type(decoded.get(), json_type_string)) return parsed = false;
            key = json_object_get_string(decoded.get());
        }
        // A copy with its NUL, as a number's end is seen only at what follows it.
        const std::string copy(m.value);
        JsonPtr value(parse_json_text(copy.c_str(), copy.size()));
        if (value == nullptr && m.value != "null") return parsed = false;
        if (value == nullptr)
            add_null(members.get(), key.c_str());
        else
            add(members.get(), key.c_str(), value.release());
        return true;
    });
    return whole && parsed ? std::move(members) : nullptr;
}

void append_journal_text(std::string* prompt, std::string_view element) {
    if (!prompt->empty()) prompt->push_back('\n');
    if (!element.starts_with('"')) {
        prompt->append("[tokens]");
        return;
    }
    // Only what the journal keeps is decoded: a longer text is cut anyway.
    if (element.size() > 4 * k_journal_input_bytes) element = element.substr(0, 4 * k_journal_input_bytes);
    JsonPtr text(parse_json_bytes(element.data(), element.size()));
    if (text == nullptr) {
        std::string cut(element);
        cut.push_back('"');
        text.reset(parse_json_bytes(cut.data(), cut.size()));
    }
    if (json_object_is_type(text.get(), json_type_string)) prompt->append(string_view_of(text.get()));
}

// The journal's prompt for an embeddings request: its input texts joined by
// newlines (a token array as "[tokens]"), cut at k_journal_input_bytes.
char* journal_input_text(std::string_view input) {
    std::string prompt;
    if (input.starts_with('[') && !input.starts_with("[[") && input.find('"') == std::string_view::npos) {
        prompt = "[tokens]";  // one array of tokens
    } else if (input.starts_with('[')) {
        json_scan::for_each_element(input, [&](std::string_view element) {
            append_journal_text(&prompt, element);
            return prompt.size() < k_journal_input_bytes;
        });
    } else {
        append_journal_text(&prompt, input);
    }
    prompt.resize(utf8_cut_length(prompt, k_journal_input_bytes));
    JsonPtr text(allocated(json_object_new_string_len(prompt.data(), static_cast<int>(prompt.size()))));
    return strdup(json_object_to_json_string_ext(text.get(), JSON_C_TO_STRING_PLAIN));
}

// The record's road from here on: the provider's status and Retry-After are
// read as for a full reply, its body by on_other_kind_body.
void start_other_kind_transfer(conn_owner conn, const char* url, const anthropic_client_headers& client = {}) {
    conn->http.shape = reply_shape::full;
    conn->http.headers =
        with_anthropic_headers(header_list_for(conn->http.api_key.get(), uses_x_api_key(conn->provider)), client);
    if (conn->http.headers == nullptr) return conn_close(std::move(conn), conn_close_reason::no_memory);
    start_transfer(std::move(conn), url);
}

void route_embeddings(conn_owner conn, json_object* members, std::string_view input) {
    const char* url = embeddings_url_of(conn->provider);
    if (url == nullptr)
        return refuse(std::move(conn), 400,
                      std::string(conn->provider->name) + " has no embeddings endpoint; these rows have one: " +
                          rows_with_embeddings());
    if (input.empty()) return refuse(std::move(conn), 400, "an embeddings request needs \"input\"");
    if (log_mode) {
        journal_capture(conn->loop->request_ids, conn->journal, members, "");
        conn->journal.prompt.reset(journal_input_text(input));
    }
    // The request's own buffer becomes the body, less the daemon's members.
    frame_in& in = conn->in;
    const size_t len = embeddings_body_in_place(reinterpret_cast<char*>(in.payload.get()), in.len);
    // Not an object after all: closed, as a parse error is.
    if (len == 0) return conn_close(std::move(conn), conn_close_reason::refused);
    conn->http.body.reset(reinterpret_cast<char*>(in.payload.release()));
    conn->http.body_len = len;
    start_other_kind_transfer(std::move(conn), url);
}

void route_count_tokens(conn_owner conn, json_object* request) {
    const token_counter counter = token_counter_of(conn->provider);
    const std::string text = count_tokens_text(request);
    conn->http.token_estimate = estimate_tokens(text.size());
    const char* url = count_tokens_url_of(conn->provider);
    if (counter == token_counter::estimate || url == nullptr) {
        const std::string reply = input_tokens_reply(conn->http.token_estimate, true);
        return conn_send_reply(std::move(conn), reply.data(), reply.size());
    }
    conn->http.body.reset(count_tokens_body(request, conn->provider, counter, text));
    if (conn->http.body == nullptr) return conn_close(std::move(conn), conn_close_reason::no_memory);
    // An Anthropic client's version and beta flags go on with its count.
    const anthropic_client_headers client =
        counter == token_counter::anthropic ? anthropic_headers_of(request) : anthropic_client_headers{};
    start_other_kind_transfer(std::move(conn), url, client);
}

}  // namespace

std::string_view requested_kind(std::string_view request_text) { return json_scan::find_member(request_text, "kind"); }

void route_other_kind(conn_owner conn, std::string_view kind_text) {
    JsonPtr kind_value(parse_json_bytes(kind_text.data(), kind_text.size()));
    const std::string_view kind =
        json_object_is_type(kind_value.get(), json_type_string) ? string_view_of(kind_value.get()) : "";
    const bool embeddings = kind == "embeddings";
    if (!embeddings && kind != "count_tokens")
        return refuse(std::move(conn), 400, "Unknown kind: \"kind\" is \"embeddings\" or \"count_tokens\"");
    // Only a batch of inputs may be larger than any other request.
    if (!embeddings && conn->in.len > k_max_frame_len) return conn_close(std::move(conn), conn_close_reason::refused);

    const std::string_view text = request_text(*conn);
    JsonPtr request(embeddings ? members_but_input(text) : JsonPtr(parse_json_bytes(text.data(), text.size())));
    if (request == nullptr) {
        if (debug_mode) fputs("[ERR] JSON parse error: a member is no JSON value\n", stderr);
        return conn_close(std::move(conn), conn_close_reason::refused);
    }
    if (debug_mode)
        fprintf(stderr, "[DEBUG INCOMING %.*s REQUEST from client fd=%d]: %u bytes\n", static_cast<int>(kind.size()),
                kind.data(), conn->fd, conn->in.len);
    const route_plan plan = plan_route(request.get());
    if (plan.provider == nullptr)
        return refuse(std::move(conn), 400, std::string("Unknown provider: '") + plan.provider_name + "'");
    if (plan.api_key_refused) return refuse(std::move(conn), 400, "the key holds a line break or NUL");
    conn->provider = plan.provider;
    conn->kind = embeddings ? request_kind::embeddings : request_kind::count_tokens;
    if (plan.api_key != nullptr) conn->http.api_key.reset(strdup(plan.api_key));
    clock_gettime(CLOCK_MONOTONIC, &conn->mono_start);
    if (embeddings) return route_embeddings(std::move(conn), request.get(), json_scan::find_member(text, "input"));
    route_count_tokens(std::move(conn), request.get());
}
