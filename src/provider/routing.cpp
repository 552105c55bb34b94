#include "provider/routing.h"

#include "client/client_conn.h"
#include "daemon/daemon_state.h"
#include "journal/journal.h"
#include "provider/catalogue.h"
#include "provider/local_addresses.h"
#include "provider/redaction.h"
#include "provider/translation.h"
#include "relay/relay.h"
#include "transfer/json_parse.h"
#include "transfer/multiplexer.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>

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
        else if (plan.kind == request_kind::command && plan.provider->dialect == provider_dialect::hosted)
            plan.url = hosted_command_url;
        else
            plan.url = chat_url_of(plan.provider);
    }
    return plan;
}

namespace {

// Parses exactly in_len bytes; null (with a debug line) for anything but a JSON object.
json_object* parse_request(client_conn* conn) {
    json_object* request = parse_json_bytes(reinterpret_cast<const char*>(conn->in_buf.get()), conn->in_len);
    if (request == nullptr) {
        if (debug_mode) fprintf(stderr, "[ERR] JSON parse error: %s\n", last_json_parse_error());
        return nullptr;
    }
    // A request without members has no provider, kind or key to speak of.
    if (!json_object_is_type(request, json_type_object)) {
        if (debug_mode) fputs("[ERR] JSON parse error: request is not an object\n", stderr);
        json_object_put(request);
        return nullptr;
    }
    return request;
}

void start_companion_relay(client_conn* conn, const companion_route& companion) {
    char path[4096];
    const char* home = getenv("HOME");
    snprintf(path, sizeof path, "%s%s", home ? home : "/tmp", companion.socket_suffix);
    relay_start(conn, path, companion.daemon_name, companion.start_hint);
}

void route_and_start(client_conn* conn) {
    json_object* request = parse_request(conn);
    if (request == nullptr) return conn_close(conn);

    if (debug_mode)
        fprintf(stderr, "[DEBUG INCOMING JSON from client fd=%d]:\n%s\n\n", conn->fd,
                json_text_without_token(request, JSON_C_TO_STRING_PRETTY).c_str());

    route_plan plan = plan_route(request);
    if (plan.provider == nullptr) {
        if (debug_mode) fprintf(stderr, "[ERR] Unknown provider: '%s'\n", plan.provider_name);
        json_object_put(request);
        return conn_close(conn);
    }
    if (plan.api_key_refused) {
        if (debug_mode) fputs("[ERR] Refused request: its key holds a line break or NUL\n", stderr);
        json_object_put(request);
        return conn_close(conn);
    }
    conn->provider = plan.provider;
    conn->provider_name = plan.provider->name;
    conn->kind = plan.kind;
    if (plan.api_key != nullptr) conn->api_key.reset(strdup(plan.api_key));  // a failed copy goes on without a key
    clock_gettime(CLOCK_MONOTONIC, &conn->mono_start);

    if (log_mode && conn->kind == request_kind::chat)
        journal_capture(conn->journal, request, conn->provider->default_model);
    switch (plan.road) {
        case request_road::companion_relay:
            json_object_put(request);
            return start_companion_relay(conn, *plan.provider->companion);
        case request_road::builtin_model_list:
            json_object_put(request);
            return model_list_builtin(conn);
        case request_road::http_transfer:
            break;
    }
    // Only an HTTP transfer sends a body of its own: a companion gets the
    // client's frame as it came.
    build_provider_body(conn, request);
    json_object_put(request);
    if (conn->body == nullptr && conn->kind != request_kind::model_list) return conn_close(conn);
    conn->headers = build_headers(conn);
    if (conn->headers == nullptr) return conn_close(conn);
    start_transfer(conn, plan.url);
}

}  // namespace

void route_request(client_conn* conn) {
    // Whatever throws for want of memory does so before the connection is
    // handed on (to a transfer, a relay or a reply), so the record still exists.
    try {
        route_and_start(conn);
    } catch (const std::bad_alloc&) {
        conn_close(conn);
    }
}
