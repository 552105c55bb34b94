// Completion processing: every finished HTTP transfer becomes exactly one
// outcome for its client (a reply, or a close), with usage and journal.
#pragma once

#include "client/client_conn.h"

#include <cstddef>

struct answer_facts;

// True when an answer libcurl completed was cut short all the same: it has
// no announced length, says it is JSON, and its (decoded) body does not
// parse. libcurl takes an HTTP/2 stream that the server resets with NO_ERROR
// for the end of a body without a length wherever the reset falls (RFC 9113
// section 8.1 allows that reset only after a complete answer), as it takes
// the close of an HTTP/1.1 connection.
bool answer_cut_short(const answer_facts& facts, const char* body, size_t body_len);

// The text of a failed transfer whose answer was cut short.
inline constexpr const char* k_answer_cut_short_text = "The provider's answer ended before it was whole";

// A transfer libcurl finished, its handle gone: `arrived_whole` as the engine
// judged it (engine/transfer_outcome.h), except that a whole answer read in
// one piece (not streamed) that answer_cut_short finds cut fails after all.
// Then answer_transfer.
void answer_completed_transfer(conn_owner conn, bool arrived_whole, const answer_facts& facts,
                               long http_status) noexcept;

// The outcome of one finished transfer whose handle is already gone: the
// response body is parsed once for usage, journal and reply. Running out of
// memory ends this connection alone. `http_status` is the journal's status code.
void answer_transfer(conn_owner conn, bool transfer_ok, long http_status) noexcept;

// The error reply for a transfer that failed (or could not be started);
// conn->http.easy must already be gone.
void answer_failed_transfer(conn_owner conn) noexcept;
