// Request interpretation: parses a complete request frame, picks the provider,
// the kind of request, its API key and its road (a companion relay, the
// built-in model list or an HTTP transfer). Called once per connection, when
// its request frame is whole.
#pragma once

#include "client/client_conn.h"
#include "dialect/dialect_table.h"
#include "provider/request_kind.h"

struct json_object;
struct provider_entry;

enum class request_road { companion_relay, builtin_model_list, http_transfer };

struct route_plan {
    const char* provider_name;         // as asked ("vaska" when absent or not a string)
    const provider_entry* provider;    // null when no catalogue row matches
    request_kind kind;
    const char* api_key;               // borrowed from the request; null unless a non-empty string
    bool api_key_refused;              // a string key holding CR, LF or NUL: never sent anywhere
    request_road road;
    const char* url;                   // for an HTTP transfer
    reply_shape shape;                 // full only for a chat to an OpenAI-compatible or Anthropic row
    // A full-mode chat's "format", when it has one: the client format it
    // names, nullopt for one the daemon does not know.
    bool names_format;
    std::optional<dialect::client_format> format;
};

// Decides everything about a parsed request object without touching a connection.
route_plan plan_route(json_object* request);

// Parses, routes and starts the request; takes the record over.
void route_request(conn_owner conn);

// The next attempt of a full-mode chat that asked for retries or fallbacks,
// once its wait is over: its body built anew for the attempt's row.
void start_next_attempt(conn_owner conn);
