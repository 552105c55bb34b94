// What the record's teardown and its reply writer call on the road that
// holds the record (its stage says which): the HTTP transfer's and the
// companion relay's own entry points, defined in engine/, answer/ and relay/.
#pragma once

struct client_conn;

// A chat waiting for room at its host (conn_stage::waiting_for_host) leaves
// the queue; nothing of it was sent.
void leave_admission_queue(client_conn& conn);

// Ends the transfer of a connection being torn down before its answer came
// (conn_stage::transfer_running or streaming). An abandoned HTTP/2 stream is
// reset at the provider right after the loop's current batch (its reset
// written out as a due timeout); the connection is not kept for reuse when no
// other transfer runs on it.
void abandon_transfer(client_conn& conn);

// The writer's call after each write while a stream runs
// (conn_stage::streaming): resumes a paused transfer once the client's queue
// is back under the stream's backlog.
void stream_frames_drained(client_conn& conn);

// A chat waiting for its next attempt (conn_stage::waiting_to_retry) leaves
// the wait; no provider hears of it again.
void leave_retry_wait(client_conn& conn);

// Ends the relay socket's life (epoll, table slot, deadline) without touching
// the client side (conn_stage::relaying).
void relay_close(client_conn& conn);
