// The attempts of a full-mode chat that asked for retries or fallbacks: an
// attempt that failed in a way worth retrying, before anything reached the
// client, is counted for its row and the chat waits on the loop's clock for
// its next attempt instead of answering.
#pragma once

#include "client/client_conn.h"

#include "base/owned_memory.h"

#include <string>
#include <string_view>

// Called with a finished full-mode transfer before its answer is framed.
// True when the record went to wait for another attempt (`conn` is then
// empty); false when this outcome is the answer.
bool retry_instead_of_answering(conn_owner& conn, bool transfer_ok, long http_status) noexcept;

// {"provider", "model", "attempts": [{"provider", "model", "status"}, ...]}:
// the row and model that gave the answer (the last one tried) and every
// attempt in order, the running one with `running_status` when it is not 0
// (a stream whose last frame comes before its transfer has ended); null
// without memory.
[[nodiscard]] JsonPtr attempts_summary(const client_conn& conn, long running_status = 0);

// Adds the summary to the last frame of a chat that asked for retries: the
// frame's "divavo" member (merged into one it has); false without memory.
[[nodiscard]] bool add_attempts_to_frame(std::string& frame, const client_conn& conn, long running_status = 0);
