// Routing of the opt-in request kinds: a request whose top-level "kind"
// member asks for embeddings or a token count. Requests without "kind" never
// come here and are routed as they always were (daemon/routing.h).
#pragma once

#include "client/client_conn.h"

#include <string_view>

// The JSON text of the request's top-level "kind" member; empty when it has
// none, or the text is no JSON object.
std::string_view requested_kind(std::string_view request_text);

// Routes a request whose "kind" is `kind` (its JSON text); takes the record
// over. An embeddings request is read without a parse of its "input": its
// body is the request's own text, less the daemon's members.
void route_other_kind(conn_owner conn, std::string_view kind);
