// Completion of full-mode chats ("reply": "full"): the last frame (the full
// reply, or the error reply with its status code), the ledger's counts from
// the full reply, and the journal line with the whole content.
#pragma once

#include "client/client_conn.h"

// A finished (or failed, or never started) full-mode transfer whose handle is
// already gone. `http_status` is the provider's status, 0 without an answer.
// A streamed answer's earlier frames are already queued or written.
void answer_full_transfer(conn_owner conn, bool transfer_ok, long http_status) noexcept;

// A streamed chat whose last frame is queued while its client leaves before
// the transfer is ended: its ledger counts and journal line, as the answer
// would have had. Nothing for a stream still open.
void settle_stream_of_leaving_client(client_conn& conn, long http_status) noexcept;
