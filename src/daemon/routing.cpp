#include "daemon/routing.h"

#include "base/daemon_state.h"
#include "base/frame_codec.h"
#include "base/json_build.h"
#include "base/json_parse.h"
#include "base/owned_memory.h"
#include "client/client_conn.h"
#include "client/loop_state.h"
#include "daemon/other_kind_routing.h"
#include "client/outcome.h"
#include "daemon/event_loop.h"
#include "journal/journal.h"
#include "provider/catalogue.h"
#include "dialect/dialect_table.h"
#include "provider/formatted_request.h"
#include "provider/full_translation.h"
#include "provider/local_addresses.h"
#include "provider/redaction.h"
#include "provider/translation.h"
#include "relay/relay.h"
#include "retry/retry_request.h"
#include "retry/retry_state.h"
#include "answer/formatted_answer.h"
#include "answer/stream_relay.h"
#include "engine/multiplexer.h"
#include "engine/transfer_config.h"
#include "usage/by_model.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

route_plan plan_route(json_object* request) {
    route_plan plan{};
    json_object* member = nullptr;

    plan.provider_name = "vaska";
    if (json_object_object_get_ex(request, "provider", &member) && json_object_is_type(member, json_type_string))
        plan.provider_name = json_object_get_string(member);
    plan.provider = provider_lookup(plan.provider_name);
    if (plan.provider == nullptr) return plan;

    if (json_object_object_get_ex(request, "list_models", &member) && json_object_get_boolean(member))
        plan.kind = request_kind::model_list;
    else if (json_object_object_get_ex(request, "command", nullptr))
        plan.kind = request_kind::command;
    else
        plan.kind = request_kind::chat;
    if (json_object_object_get_ex(request, "token", &member) && json_object_is_type(member, json_type_string)) {
        // A line break would start a header line of the client's choosing, and
        // a NUL (\u0000 in JSON) would silently cut the key.
        std::string_view key(json_object_get_string(member), static_cast<size_t>(json_object_get_string_len(member)));
        plan.api_key_refused = key.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
        if (!key.empty() && !plan.api_key_refused) plan.api_key = key.data();
    }

    if (plan.provider->companion != nullptr) {
        plan.road = request_road::companion_relay;
    } else if (plan.kind == request_kind::model_list && plan.provider->models_url == nullptr) {
        plan.road = request_road::builtin_model_list;
    } else {
        plan.road = request_road::http_transfer;
        if (plan.kind == request_kind::model_list)
            plan.url = models_url_of(plan.provider);
        else if (plan.kind == request_kind::command && dialect::dialect_row_of(plan.provider->dialect).passes_through)
            plan.url = hosted_command_url;
        else
            plan.url = chat_url_of(plan.provider);
    }
    // The full reply is read from answers in the chat dialects; the hosted
    // service and the companions pass their answers through.
    const bool speaks_chat = dialect::provider_row_for(plan.provider->dialect) != nullptr;
    if (plan.kind == request_kind::chat && plan.road == request_road::http_transfer && speaks_chat &&
        asks_full_reply(request))
        plan.shape = asks_stream(request) ? reply_shape::full_streamed : reply_shape::full;
    if (plan.shape != reply_shape::plain && json_object_object_get_ex(request, "format", &member)) {
        plan.names_format = true;
        if (json_object_is_type(member, json_type_string))
            plan.format = dialect::client_format_named(json_object_get_string(member));
    }
    return plan;
}

namespace {

// Parses exactly in_len bytes; null (with a debug line) for anything but a JSON object.
JsonPtr parse_request(const client_conn& conn) {
    JsonPtr request(parse_json_bytes(reinterpret_cast<const char*>(conn.in.payload.get()), conn.in.len));
    if (request == nullptr) {
        if (debug_mode) fprintf(stderr, "[ERR] JSON parse error: %s\n", last_json_parse_error());
        return nullptr;
    }
    // A request without members has no provider, kind or key to speak of.
    if (!json_object_is_type(request.get(), json_type_object)) {
        if (debug_mode) fputs("[ERR] JSON parse error: request is not an object\n", stderr);
        return nullptr;
    }
    return request;
}

void start_companion_relay(conn_owner conn, const companion_route& companion) {
    char path[4096];
    const char* home = getenv("HOME");
    snprintf(path, sizeof path, "%s%s", home ? home : "/tmp", companion.socket_suffix);
    relay_start(std::move(conn), path, companion.daemon_name, companion.start_hint);
}

void answer_builtin_model_list(conn_owner conn) {
    if (debug_mode) {
        // Shown as json-c prints it pretty; parsed only for this dump.
        JsonPtr reply(parse_json_bytes(builtin_model_list_reply.data(), builtin_model_list_reply.size()));
        const char* pretty = reply ? json_object_to_json_string_ext(reply.get(), JSON_C_TO_STRING_PRETTY) : nullptr;
        fprintf(stderr, "[DEBUG OUTGOING HARDCODED MODEL LIST for fd=%d]:\n%s\n\n", conn->fd,
                pretty ? pretty : "(out of memory)");
    }
    conn_send_reply(std::move(conn), builtin_model_list_reply.data(), builtin_model_list_reply.size());
}

// A full-mode chat whose "format" the daemon does not know: the error reply
// of divavo's own frames, as no other format is named.
constexpr std::string_view k_unknown_format_reply =
    R"({"error":"Unknown format: \"format\" is \"openai\", \"anthropic\" or \"responses\"","status_code":400})";

// A chat's identity, model and prompt for its journal line, with the journal on.
void capture_for_journal(client_conn& conn, json_object* request, const formatted_chat* formatted) {
    if (!log_mode || conn.kind != request_kind::chat) return;
    if (formatted != nullptr)
        journal_capture(conn.loop->request_ids, conn.journal, request, conn.provider->default_model, formatted->chat);
    else
        journal_capture(conn.loop->request_ids, conn.journal, request, conn.provider->default_model);
}

// The journal's capture comes first on purpose: it leaves each message
// text's escaped form on the request's strings (journal/prompt_text.h), which
// the provider body shares and then prints as it stands, so a large prompt
// is escaped once, not twice.
// The provider body and the answer's reader for the record's row.
void build_body(client_conn& conn, json_object* request, const route_plan& plan,
                std::optional<formatted_chat>& formatted) {
    if (plan.shape == reply_shape::plain) {
        conn.http.body.reset(provider_body_text(request, conn.provider, conn.kind));
        return;
    }
    // The answer goes through the row's decoder and the client format's
    // encoder: divavo's own frames when the request names no format.
    const bool streamed = plan.shape == reply_shape::full_streamed;
    if (formatted) {
        conn.http.body.reset(formatted_request_body(request, &*formatted, conn.provider));
        conn.http.stream.reset(new formatted_answer(*formatted->provider, dialect::client_row_for(formatted->format),
                                                    std::move(formatted->wishes), streamed));
    } else {
        conn.http.body.reset(full_request_body_text(request, conn.provider));
        conn.http.stream.reset(new formatted_answer(*dialect::provider_row_for(conn.provider->dialect),
                                                    dialect::client_row_for(dialect::client_format::frames),
                                                    dialect::answer_wishes{}, streamed));
    }
}

void capture_journal_then_build_body(client_conn& conn, json_object* request, const route_plan& plan,
                                     std::optional<formatted_chat>& formatted) {
    capture_for_journal(conn, request, formatted ? &*formatted : nullptr);
    build_body(conn, request, plan, formatted);
}

// Builds the provider body (capturing the journal's part first, at a
// chat's first attempt) and starts the transfer.
void build_body_and_start(conn_owner conn, JsonPtr request, const route_plan& plan,
                          std::optional<formatted_chat>& formatted, bool capture) {
    conn->http.shape = plan.shape;
    if (capture)
        capture_journal_then_build_body(*conn, request.get(), plan, formatted);
    else
        build_body(*conn, request.get(), plan, formatted);
    // An Anthropic client's version and beta flags go on to Anthropic's rows.
    const anthropic_client_headers client_headers =
        formatted && uses_x_api_key(conn->provider) ? anthropic_headers_of(request.get()) : anthropic_client_headers{};
    request.reset();
    if (plan.shape == reply_shape::full_streamed && !attach_chat_stream(*conn))
        return conn_close(std::move(conn), conn_close_reason::no_memory);
    if (conn->http.body == nullptr && conn->kind != request_kind::model_list)
        return conn_close(std::move(conn), conn_close_reason::no_memory);
    conn->http.headers =
        with_anthropic_headers(header_list_for(conn->http.api_key.get(), uses_x_api_key(conn->provider)), client_headers);
    if (conn->http.headers == nullptr) return conn_close(std::move(conn), conn_close_reason::no_memory);
    start_transfer(daemon_engine, std::move(conn), formatted ? formatted->url : plan.url);
}

// The daemon's own members of a chat that asked for retries; no provider hears them.
void strip_retry_members(json_object* request) {
    json_object_object_del(request, "retries");
    json_object_object_del(request, "fallback");
}

std::string full_refusal_text(const std::string& text, long status);

// A malformed "retries" or "fallback", in the request's format.
void refuse_retry_wishes(conn_owner conn, const route_plan& plan, const std::string& why) {
    if (debug_mode) fprintf(stderr, "[ERR] Refused request: %s\n", why.c_str());
    std::string reply;
    if (plan.format) {
        reply = dialect::refusal_reply(*plan.format, 400, why);
    } else {
        reply = full_refusal_text(why, 400);
    }
    conn_send_reply(std::move(conn), reply.data(), reply.size());
}

// Payment Required: the status a refused chat carries, through the bridge too.
constexpr int k_budget_status = 402;

// {"error": text}, in json-c's spaced form as the plain road's other errors.
std::string plain_error_reply(const std::string& text) {
    JsonPtr reply(json_object_new_object());
    if (reply == nullptr) throw std::bad_alloc();
    json_object_object_add(reply.get(), "error", json_object_new_string_len(text.data(), static_cast<int>(text.size())));
    return json_object_to_json_string_ext(reply.get(), JSON_C_TO_STRING_SPACED);
}

// {"error": text, "status_code": status}: divavo's own error frame.
std::string full_refusal_text(const std::string& text, long status) {
    JsonPtr reply(json_object_new_object());
    if (reply == nullptr) throw std::bad_alloc();
    json_object_object_add(reply.get(), "error", json_object_new_string_len(text.data(), static_cast<int>(text.size())));
    json_object_object_add(reply.get(), "status_code", json_object_new_int64(status));
    return json_build::text_of(reply.get());
}

// A chat to a priced model once the budget's period has spent it: refused
// before it starts, in the shape of the request's other errors, with a
// journal line. True when refused (the connection is gone).
bool refuse_over_budget(conn_owner& conn, const route_plan& plan, json_object* request,
                        const formatted_chat* formatted) {
    std::string text;
    if (!by_model_budget_refuses(conn->provider->name, conn->usage_model, row_costs_nothing(conn->provider), &text))
        return false;
    if (debug_mode) fprintf(stderr, "[ERR] Refused chat: %s\n", text.c_str());
    capture_for_journal(*conn, request, formatted);
    const dialect::client_format* format = formatted != nullptr ? &formatted->format : nullptr;
    std::string reply;
    if (format != nullptr)
        reply = dialect::refusal_reply(*format, k_budget_status, text);
    else if (plan.shape == reply_shape::plain)
        reply = plain_error_reply(text);
    else
        reply = full_refusal_text(text, k_budget_status);
    later_journal_line line = take_journal_line(*conn, std::move(text), k_budget_status, nullptr);
    answer_and_journal(std::move(conn), reply.data(), reply.size(), line);
    return true;
}

void route_and_start(conn_owner conn) {
    // The opt-in kinds are told by their "kind" member; every other request
    // is read as it always was, and none of them may pass k_max_frame_len.
    const std::string_view kind =
        requested_kind(std::string_view(reinterpret_cast<const char*>(conn->in.payload.get()), conn->in.len));
    if (!kind.empty()) return route_other_kind(std::move(conn), kind);
    if (conn->in.len > k_max_frame_len) return conn_close(std::move(conn), conn_close_reason::refused);
    JsonPtr request = parse_request(*conn);
    if (request == nullptr) return conn_close(std::move(conn), conn_close_reason::refused);

    if (debug_mode)
        fprintf(stderr, "[DEBUG INCOMING JSON from client fd=%d]:\n%s\n\n", conn->fd,
                json_text_without_token(request.get(), JSON_C_TO_STRING_PRETTY).c_str());

    route_plan plan = plan_route(request.get());
    // The daemon's own member: no provider's body carries it.
    if (json_object* notice = nullptr; json_object_object_get_ex(request.get(), "wait_notice", &notice)) {
        conn->wants_wait_notice = json_object_get_boolean(notice);
        json_object_object_del(request.get(), "wait_notice");
    }
    if (plan.provider == nullptr) {
        if (debug_mode) fprintf(stderr, "[ERR] Unknown provider: '%s'\n", plan.provider_name);
        return conn_close(std::move(conn), conn_close_reason::refused);
    }
    if (plan.api_key_refused) {
        if (debug_mode) fputs("[ERR] Refused request: its key holds a line break or NUL\n", stderr);
        return conn_close(std::move(conn), conn_close_reason::refused);
    }
    if (plan.names_format && !plan.format) {
        if (debug_mode) fputs("[ERR] Refused request: unknown \"format\"\n", stderr);
        return conn_send_reply(std::move(conn), k_unknown_format_reply.data(), k_unknown_format_reply.size());
    }
    // A request that names a format is read in it before anything else, so
    // that one it does not hold is refused in that format's own words.
    std::optional<formatted_chat> formatted;
    if (plan.format) {
        formatted.emplace();
        std::string refusal;
        const std::string_view text(reinterpret_cast<const char*>(conn->in.payload.get()), conn->in.len);
        if (!read_formatted_request(text, *plan.format, plan.provider, &*formatted, &refusal))
            return conn_send_reply(std::move(conn), refusal.data(), refusal.size());
    }
    // Retries and fallbacks are read before anything is sent, so that a bad
    // one is refused whole.
    retry::retry_wishes retry;
    if (plan.shape != reply_shape::plain) {
        std::string why;
        if (!retry::read_retry_wishes(request.get(), &retry, &why))
            return refuse_retry_wishes(std::move(conn), plan, why);
    }
    conn->provider = plan.provider;
    conn->kind = plan.kind;
    if (plan.api_key != nullptr) conn->http.api_key.reset(strdup(plan.api_key));  // a failed copy goes on without a key
    clock_gettime(CLOCK_MONOTONIC, &conn->mono_start);

    if (conn->kind == request_kind::chat) {
        note_usage_model(*conn, formatted ? formatted->chat.model.c_str() : full_request_model(request.get(), conn->provider));
        if (refuse_over_budget(conn, plan, request.get(), formatted ? &*formatted : nullptr)) return;
    }
    switch (plan.road) {
        case request_road::companion_relay:
            capture_for_journal(*conn, request.get(), nullptr);  // a companion's request names no format
            request.reset();
            return start_companion_relay(std::move(conn), *plan.provider->companion);
        case request_road::builtin_model_list:  // not a chat: no journal line
            request.reset();
            return answer_builtin_model_list(std::move(conn));
        case request_road::http_transfer:
            break;
    }
    // Only an HTTP transfer sends a body of its own: a companion gets the
    // client's frame as it came.
    if (retry.asked) {
        conn->retry.reset(new retry::retry_state(
            std::move(retry), {plan.provider, full_request_model(request.get(), plan.provider), ""},
            monotonic_ms() + k_transfer_time_limit_ms));
        strip_retry_members(request.get());
    }
    build_body_and_start(std::move(conn), std::move(request), plan, formatted, true);
}

}  // namespace

namespace {

// The request as the current attempt's row should get it: for a fallback its
// provider, model and key in place of the client's.
JsonPtr request_for_attempt(const client_conn& conn) {
    JsonPtr request = parse_request(conn);
    if (request == nullptr) return nullptr;
    strip_retry_members(request.get());
    json_object_object_del(request.get(), "wait_notice");  // read at the first attempt
    const retry::retry_state& state = *conn.retry;
    if (state.schedule.row() == 0) return request;
    const retry::fallback_row& row = state.current();
    json_object_object_add(request.get(), "provider", json_object_new_string(row.row->name));
    json_object_object_add(request.get(), "model", json_object_new_string(row.model.c_str()));
    if (row.api_key.empty())
        json_object_object_del(request.get(), "token");
    else
        json_object_object_add(request.get(), "token", json_object_new_string(row.api_key.c_str()));
    return request;
}

void start_attempt(conn_owner conn) {
    JsonPtr request = request_for_attempt(*conn);
    if (request == nullptr) return conn_close(std::move(conn), conn_close_reason::no_memory);
    route_plan plan = plan_route(request.get());
    std::optional<formatted_chat> formatted;
    if (plan.format) {
        formatted.emplace();
        std::string refusal;
        const std::string text(json_object_to_json_string_ext(request.get(), JSON_C_TO_STRING_PLAIN));
        // What the named row took, a fallback may not: its refusal is the answer.
        if (!read_formatted_request(text, *plan.format, plan.provider, &*formatted, &refusal))
            return conn_send_reply(std::move(conn), refusal.data(), refusal.size());
    }
    conn->provider = plan.provider;
    conn->http.api_key.reset(plan.api_key != nullptr ? strdup(plan.api_key) : nullptr);
    clock_gettime(CLOCK_MONOTONIC, &conn->mono_start);  // each attempt's latency is its own
    // Counted under its own row and model; a priced fallback meets the budget too.
    note_usage_model(*conn, formatted ? formatted->chat.model.c_str() : full_request_model(request.get(), conn->provider));
    if (refuse_over_budget(conn, plan, request.get(), formatted ? &*formatted : nullptr)) return;
    build_body_and_start(std::move(conn), std::move(request), plan, formatted, false);
}

}  // namespace

void start_next_attempt(conn_owner conn) {
    try {
        start_attempt(std::move(conn));
    } catch (const std::bad_alloc&) {
    }
}

void route_request(conn_owner conn) {
    // Whatever throws for want of memory does so before the connection is
    // handed on (to a transfer, a relay or a reply): the owner, unwound,
    // closes it.
    try {
        route_and_start(std::move(conn));
    } catch (const std::bad_alloc&) {
    }
}
