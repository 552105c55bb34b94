// The HTTP transfer engine: one libcurl multi handle (with its share of
// connections and DNS answers) driven by the daemon's epoll loop through the
// socket-action interface. Routing starts transfers here, the loop hands in
// socket reports and its timeouts, the teardown abandons transfers; nothing
// else touches libcurl's multi or share handles.
#pragma once

#include "client/client_conn.h"
#include "client/road_calls.h"  // abandon_transfer, leave_admission_queue

#include <cstdint>

// libcurl, the share handle and the multi handle are set up by the first
// transfer (a failure there answers that transfer with the message, and the
// next one tries again); the cleanup releases them if they were.
void transfer_cleanup();

// Makes the request of a routed record (its body and header list already
// built) a running transfer to `url`. The transfer runs once the loop has
// finished its current batch of reports; a transfer that cannot even be
// added is answered with an error at once. Takes the record over: libcurl
// holds it (its private pointer) until the transfer ends.
void start_transfer(conn_owner conn, const char* url);

// A report on a socket registered for libcurl (tagged with generation 0).
void on_transfer_ready(int fd, uint32_t events);

// libcurl's own timeout, for the loop's wait: the wait in milliseconds (-1
// none, 0 due), and the action once due. A 0 ms timeout that libcurl asks
// for while the loop handles a batch runs right after it.
int transfer_wait_timeout_ms();
void run_due_transfer_timeout();

// The epoll interest for a libcurl poll action: exactly the directions asked for.
uint32_t epoll_events_for_poll_action(int action);
// The libcurl action bits for an epoll report.
int curl_select_bits_for_events(uint32_t events);

// What the loop knows of a descriptor libcurl uses (transfer_sockets).
struct transfer_socket_watch {
    bool in_set;      // registered in the epoll set on libcurl's behalf
    bool wanted;      // libcurl wants its reports (no CURL_POLL_REMOVE since)
    uint32_t events;  // what it is registered for
};

// How the socket callback changes a descriptor's epoll registration, and
// the watch after libcurl's action.
enum class socket_registration { add, modify, none };
socket_registration registration_step(transfer_socket_watch& watch, int action);
