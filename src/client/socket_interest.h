// The client socket's epoll registration, changed only through here so that
// the known state picks ADD or MOD and an unchanged set costs no system call.
#pragma once

#include "client/fd_tables.h"

#include <cstdint>

struct client_conn;
struct loop_state;

void conn_set_interest(client_conn* conn, uint32_t events);

// Watching a client for hang-up while its request runs costs an epoll_ctl,
// yet most requests are answered before the loop's batch ends (a reused
// connection and a prompt provider). So a record whose frame is complete is
// only noted here, and conn_watch_noted sets its watch (added, or narrowed
// from the frame reader's input) after the batch, for the records still there.
struct noted_record {
    int fd;
    uint32_t generation;  // tells the noted record from a later one on the same descriptor
};
struct watch_notes {
    // A batch completes at most a few frames per report; a full list simply
    // watches at once.
    static constexpr int k_capacity = 2 * k_fd_table_size;
    noted_record records[k_capacity];
    int count = 0;
};
void conn_watch_after_batch(client_conn* conn);
void conn_watch_noted(loop_state& loop);
