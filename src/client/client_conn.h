// The per-connection record and the client connection's life: accept, the
// request frame reader, the reply writer and the one teardown.
// Every subsystem reads and writes the record; only conn_close releases it.
#pragma once

#include "journal/journal.h"

#include <cstdint>
#include <ctime>

struct curl_slist;
struct json_object;
struct provider_entry;
typedef void CURL;

// Descriptors 0..1023 are the only ones the daemon admits to its tables.
inline constexpr int k_fd_table_size = 1024;
// Largest request frame payload a client may send (10 MiB).
inline constexpr uint32_t k_max_request_len = 10485760;

struct response_buffer {
    char* data;    // NUL-terminated once allocated
    uint64_t len;
    uint64_t cap;
    bool over_limit;   // the provider sent more than k_max_response_len: the transfer was failed
};

// The two response-header captures; libcurl's header callback reaches both
// through one pointer, so they stay adjacent and in this order.
struct response_headers {
    char* resp_token;   // value of the last "X-QVR-Token:" header
    unsigned char resp_gzip;
};

enum relay_state_kind : int32_t {
    relay_idle = 0,
    relay_sending = 1,
    relay_reading_length = 2,
    relay_reading_body = 3,
    relay_connecting = 4,   // non-blocking connect waiting for the first writable event
};

struct client_conn {
    int32_t fd;
    unsigned char* in_buf;
    uint64_t in_have;
    uint64_t in_cap;
    uint32_t in_len;
    int32_t in_state;           // 0 reading the length prefix, 1 reading the payload

    CURL* easy;
    curl_slist* headers;
    char* api_key;
    char* provider_name;
    const provider_entry* provider;
    char error_text[256];       // CURLOPT_ERRORBUFFER
    char* body;
    unsigned char is_hosted;
    unsigned char is_command;
    unsigned char is_list_models;

    response_buffer resp;
    response_headers resp_headers;

    unsigned char* out_buf;
    uint64_t out_len;
    uint64_t out_off;

    char* user;
    journal_entry journal;      // what routing captured for the journal line
    char* journal_response;
    int64_t http_status;
    json_object* usage_json;
    timespec mono_start;

    int32_t relay_fd;
    int32_t relay_state;
    unsigned char* relay_out;
    uint64_t relay_out_len;
    uint64_t relay_out_off;
    unsigned char relay_len_bytes[4];
    uint64_t relay_len_have;
    unsigned char* relay_in;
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

extern client_conn* client_table[k_fd_table_size];
extern client_conn* relay_table[k_fd_table_size];
extern unsigned char transfer_socket_mark[k_fd_table_size];

// epoll event data: the descriptor in the low 32 bits, the owner's generation
// in the high 32 bits (0 for the daemon's own and the multiplexer's sockets).
inline uint64_t event_data(int fd, uint32_t generation) {
    return (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(fd);
}
inline int event_fd(uint64_t data) { return static_cast<int32_t>(data & 0xffffffffu); }
inline uint32_t event_generation(uint64_t data) { return static_cast<uint32_t>(data >> 32); }

void conn_accept(int listen_fd);
void conn_close(client_conn* conn);

// A full descriptor table (EMFILE or ENFILE on accept) takes the listener out
// of the epoll set, so its level-triggered report cannot spin the loop. A
// client leaving puts it back, and so does a retry a second later (the table
// may be full for reasons no client of ours will end).
bool conn_accept_paused();
// Milliseconds until the retry (0 once due), -1 while accepting.
int conn_accept_retry_timeout_ms(int64_t now_ms);
void conn_accept_retry_if_due(int64_t now_ms);

// Reads one piece of the request frame; hands a complete one to route_request.
void conn_on_readable(client_conn* conn);
// Frames and starts writing a reply; closes the connection once written or failed.
void conn_send_reply(client_conn* conn, const char* text, uint64_t len);
// Writes what it can; true when finished or failed (the caller then closes).
bool conn_flush(client_conn* conn);

// Pure helpers of the frame format, shared with the relay.
void frame_put_length(unsigned char out[4], uint32_t len);
uint32_t frame_get_length(const unsigned char in[4]);
