// Completion processing: every finished HTTP transfer becomes exactly one
// outcome for its client (a reply, or a close), with usage and journal.
#pragma once

#include "client/client_conn.h"

// The outcome of one finished transfer whose handle is already gone: the
// response body is parsed once for usage, journal and reply. Running out of
// memory ends this connection alone. `http_status` is the journal's status code.
void answer_transfer(conn_owner conn, bool transfer_ok, long http_status) noexcept;

// The error reply for a transfer that failed (or could not be started);
// conn->http.easy must already be gone.
void answer_failed_transfer(conn_owner conn) noexcept;
