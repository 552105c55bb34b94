// The per-connection record and the client connection's life: accept, the
// request frame reader, the reply writer and the one teardown.
// Every subsystem reads and writes the record; only conn_close releases it.
#pragma once

#include "client/owned_memory.h"
#include "journal/journal.h"
#include "provider/request_kind.h"

#include <cstdint>
#include <ctime>

struct curl_slist;
struct provider_entry;
typedef void CURL;

struct response_buffer {
    MallocPtr<char> data;   // NUL-terminated once allocated
    uint64_t len;
    uint64_t cap;
    bool over_limit;   // the provider sent more than k_max_response_len: the transfer was failed
};

// The two response-header captures; libcurl's header callback reaches both
// through one pointer, so they stay adjacent and in this order.
struct response_headers {
    MallocPtr<char> resp_token;   // value of the last "X-QVR-Token:" header
    unsigned char resp_gzip;
};

enum relay_state_kind : int32_t {
    relay_idle = 0,
    relay_sending = 1,
    relay_reading_length = 2,
    relay_reading_body = 3,
    relay_connecting = 4,   // non-blocking connect waiting for the first writable event
};

// Buffers and texts are owning members, so a field added here cannot leak;
// the handles whose release order matters stay raw and are released, in that
// order, by conn_close.
struct client_conn {
    int32_t fd;
    bool registered;              // fd is in the epoll set (ADD once, MOD afterwards)
    uint32_t interest;            // the events it is registered for
    unsigned char in_prefix[4];   // the length prefix while it arrives
    MallocPtr<unsigned char> in_buf;   // the payload, NUL-terminated once complete
    uint64_t in_have;
    uint32_t in_len;
    int32_t in_state;           // 0 reading the length prefix, 1 reading the payload

    CURL* easy;
    curl_slist* headers;
    MallocPtr<char> api_key;
    const char* provider_name;  // the catalogue row's name (static)
    const provider_entry* provider;
    char error_text[256];       // CURLOPT_ERRORBUFFER
    bool no_descriptor_free;    // a socket for the transfer failed for want of a descriptor
    bool sent_alone;            // the transfer was sent again on a connection of its own
    bool body_noted;            // listed for a look at its answer after the current libcurl call
    MallocPtr<char> body;
    request_kind kind;

    response_buffer resp;
    response_headers resp_headers;

    MallocPtr<unsigned char> out_buf;
    uint64_t out_len;
    uint64_t out_off;

    const char* user;           // the peer's user name, from the accept-time cache (static)
    journal_entry journal;      // what routing captured for the journal line
    int64_t http_status;
    JsonPtr usage_json;
    timespec mono_start;

    int32_t relay_fd;
    int32_t relay_state;
    MallocPtr<unsigned char> relay_out;
    uint64_t relay_out_len;
    uint64_t relay_out_off;
    unsigned char relay_len_bytes[4];
    uint64_t relay_len_have;
    MallocPtr<unsigned char> relay_in;
    uint64_t relay_in_have;
    uint32_t relay_in_len;
    const char* relay_daemon;   // static texts naming the companion, for a late "not running" reply
    const char* relay_hint;
    // The relay time limit's list, oldest first (relay/relay_deadlines.h).
    client_conn* relay_older;
    client_conn* relay_newer;
    int64_t relay_deadline_ms;
    unsigned char relay_listed;

    // Tells a stale epoll report (for a descriptor number torn down and reused
    // within one batch) from a report for this record.
    uint32_t generation;
};

// What a handler that may tear its connection down tells its caller.
enum class [[nodiscard]] conn_step {
    keep,     // the record still exists and is the caller's
    closed,   // the record is gone or handed on (to a transfer, relay or the writer): don't touch it
};

void conn_accept(int listen_fd);
// The one teardown; takes over the record.
void conn_close(client_conn* conn);

// A full descriptor table (EMFILE or ENFILE on accept) takes the listener out
// of the epoll set, so its level-triggered report cannot spin the loop. A
// client leaving puts it back, and so does a retry a second later (the table
// may be full for reasons no client of ours will end).
bool conn_accept_paused();
// Milliseconds until the retry (0 once due), -1 while accepting.
int conn_accept_retry_timeout_ms(int64_t now_ms);
void conn_accept_retry_if_due(int64_t now_ms);

// Reads what has arrived of the request frame; hands a complete one to route_request.
conn_step conn_on_readable(client_conn* conn);
// Frames and starts writing a reply; takes over the record, which is closed
// once the reply is written or has failed.
void conn_send_reply(client_conn* conn, const char* text, uint64_t len);
// Writes what it can of a waiting reply; closes the connection once finished or failed.
conn_step conn_flush(client_conn* conn);
