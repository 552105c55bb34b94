// Completion processing: every finished HTTP transfer becomes exactly one
// outcome for its client (a reply, or a close), with usage and journal.
#pragma once

struct client_conn;

// The outcome of one finished transfer whose handle is already gone: the
// response body is parsed once for usage, journal and reply. Running out of
// memory ends this connection alone. The caller must not touch conn afterwards.
void answer_transfer(client_conn* conn, bool transfer_ok) noexcept;

// The error reply for a transfer that failed (or could not be started);
// conn->easy must already be gone. The caller must not touch conn afterwards.
void answer_failed_transfer(client_conn* conn) noexcept;
