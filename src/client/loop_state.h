// The event loop's state in one place: the listener, the descriptor tables
// that reports are dispatched by, and what the client, relay and journal
// layers keep from one report to the next. The daemon makes one at start-up
// and hands it to the loop; every record points at its own (client_conn::loop),
// so the teardown and the roads reach it without a global; tests make theirs.
#pragma once

#include "client/fd_tables.h"
#include "client/heap_trim.h"
#include "client/peer_user.h"
#include "client/socket_interest.h"
#include "journal/journal.h"
#include "relay/relay_deadlines.h"
#include "retry/retry_state.h"

#include <cstdint>

struct client_conn;

// A full descriptor table takes the listener out of the epoll set until a
// client leaves or the retry is due (client_conn.h).
struct accept_pause {
    int listener = -1;   // the listener taken out, or -1 while accepting
    int64_t retry_at_ms = 0;
};

struct loop_state {
    int listen_fd = -1;
    // Client sockets and relay sockets by descriptor (libcurl's sockets,
    // registered untagged, are the transfer engine's own).
    client_conn* client_table[k_fd_table_size] = {};
    client_conn* relay_table[k_fd_table_size] = {};
    uint32_t last_generation = 0;   // of the newest record; 0 is never given out
    accept_pause accept;
    watch_notes noted;              // records to watch once the batch is handled
    heap_trim_state heap;
    relay_deadline_list relay_deadlines;
    retry::retry_wait_list retry_waits;
    peer_names peers;
    request_id_pool request_ids;
};
