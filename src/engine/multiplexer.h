// The HTTP transfer engine: one libcurl multi handle (with its share of
// connections and DNS answers) driven by the daemon's epoll loop through the
// socket-action interface. Routing starts transfers here, the loop hands in
// socket reports and its timeouts, the teardown abandons transfers; nothing
// else touches libcurl's multi or share handles.
#pragma once

#include "client/client_conn.h"
#include "client/road_calls.h"  // abandon_transfer, leave_admission_queue
#include "client/fd_tables.h"
#include "engine/easy_pool.h"
#include "engine/host_admission.h"
#include "engine/pending_work.h"
#include "engine/transfer_timer.h"

#include <cstdint>

typedef void CURLM;
typedef void CURLSH;

// What the loop knows of a descriptor libcurl uses.
struct transfer_socket_watch {
    bool in_set;      // registered in the epoll set on libcurl's behalf
    bool wanted;      // libcurl wants its reports (no CURL_POLL_REMOVE since)
    uint32_t events;  // what it is registered for
};

struct transfer_socket {
    transfer_socket_watch watch{};
    // libcurl's number of the connection the socket was made for
    // (CURLINFO_CONN_ID) plus one, 0 for none: an abandoned transfer names
    // only its connection, and its queued reset is flushed through the socket.
    int64_t connection_plus_one = 0;
};

// The whole state of the engine, handed to libcurl's callbacks (the multi
// handle's socket and timer data, the socket closer's; the socket opener
// gets the record, which names its engine) and to every call below. The daemon has one; a test may build its own. All of it starts as
// zeros, so the daemon's lies in untouched zero pages until used.
struct transfer_engine {
    CURLM* multi = nullptr;
    CURLSH* share = nullptr;
    // libcurl's timeout, set only by its timer callback and by the expiry itself.
    transfer_deadline curl_deadline;
    transfer_socket sockets[k_fd_table_size];
    // Records and sockets with work waiting for the end of a libcurl call;
    // a socket's link is listed while its connection holds a queued reset
    // (kept apart from the sockets, which an abandoned transfer searches).
    pending_list pending;
    pending_link resets[k_fd_table_size];
    easy_pool handles;
    host_admission admission;
};

// libcurl, the share handle and the multi handle are set up by the first
// transfer (a failure there answers that transfer with the message, and the
// next one tries again); the cleanup releases them if they were.
void transfer_cleanup(transfer_engine& engine);

// Makes the request of a routed record (its body and header list already
// built) a running transfer to `url`. The transfer runs once the loop has
// finished its current batch of reports; a transfer that cannot even be
// added is answered with an error at once. Takes the record over: libcurl
// holds it (its private pointer) until the transfer ends.
void start_transfer(transfer_engine& engine, conn_owner conn, const char* url);

// Work a streamed answer's body callback leaves for the end of the libcurl
// call: frames to write after the client's first, and the end of a stream
// whose last frame is queued (its transfer is ended and its chat answered).
void transfer_note_frames(client_conn& conn);
void transfer_note_stream_end(client_conn& conn);

// A report on a socket registered for libcurl (tagged with generation 0).
void on_transfer_ready(transfer_engine& engine, int fd, uint32_t events);

// libcurl's own timeout, for the loop's wait: the wait in milliseconds (-1
// none, 0 due), and the action once due. A 0 ms timeout that libcurl asks
// for while the loop handles a batch runs right after it.
int transfer_wait_timeout_ms(const transfer_engine& engine);
void run_due_transfer_timeout(transfer_engine& engine);

// The epoll interest for a libcurl poll action: exactly the directions asked for.
uint32_t epoll_events_for_poll_action(int action);
// The libcurl action bits for an epoll report.
int curl_select_bits_for_events(uint32_t events);

// How the socket callback changes a descriptor's epoll registration, and
// the watch after libcurl's action.
enum class socket_registration { add, modify, none };
socket_registration registration_step(transfer_socket_watch& watch, int action);
