// The client socket's epoll registration, changed only through here so that
// the known state picks ADD or MOD and an unchanged set costs no system call.
#pragma once

#include <cstdint>

struct client_conn;

void conn_set_interest(client_conn* conn, uint32_t events);

// Watching a client for hang-up while its request runs costs an epoll_ctl,
// yet most requests are answered before the loop's batch ends (a reused
// connection and a prompt provider). So a record whose frame is complete is
// only noted here, and conn_watch_noted sets its watch (added, or narrowed
// from the frame reader's input) after the batch, for the records still there.
void conn_watch_after_batch(client_conn* conn);
void conn_watch_noted();
