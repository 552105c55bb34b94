// The per-connection record, its owner type and the client connection's
// life: accept, the request frame reader, the reply writer and the one teardown.
//
// Who may free the record is said by the signatures: a function that takes a
// conn_owner by value takes the record over (it answers, hands it on, or
// closes it by letting the owner go); one that takes a client_conn& only reads
// and writes it. A record that no owner holds is waiting for its next report:
// the descriptor tables (and libcurl's private pointer, during a transfer)
// refer to it, and the handler of that report adopts it.
#pragma once

#include "base/owned_memory.h"
#include "client/frame_io.h"
#include "engine/pending_work.h"
#include "journal/journal.h"
#include "provider/request_kind.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>

class answer_stream;
struct client_conn;
struct curl_slist;
struct provider_entry;
struct transfer_engine;
typedef void CURL;

struct response_buffer {
    MallocPtr<char> data;   // NUL-terminated once allocated
    uint64_t len;
    uint64_t cap;
    bool over_limit;   // the provider sent more than k_max_response_len: the transfer was failed
};

// How a chat's answer reaches the client: the provider's answer as it is
// shaped today, or the full reply in one frame, or streamed in many.
enum class reply_shape : unsigned char { plain, full, full_streamed };

// Frees a streamed answer's reader (transfer/stream_relay.cpp), so that this
// layer needs only its name.
struct answer_stream_deleter {
    void operator()(answer_stream* stream) const noexcept;
};

// The HTTP exchange with the provider: what libcurl sends and where it puts
// the answer. libcurl points into these members while the transfer runs.
struct http_exchange {
    CURL* easy;                 // null unless a transfer runs
    transfer_engine* engine;    // the engine that runs it
    curl_slist* headers;
    MallocPtr<char> api_key;
    MallocPtr<char> body;       // null for a model-list GET
    size_t body_len;            // of `body`, without its NUL
    size_t body_read;           // bytes of `body` libcurl has taken so far
    char error_text[256];       // CURLOPT_ERRORBUFFER
    bool no_descriptor_free;    // a socket for the transfer failed for want of a descriptor
    response_buffer resp;

    reply_shape shape;
    std::optional<int64_t> retry_after_s;   // full mode: the answer's Retry-After, in seconds
    // A streamed answer (or one read through a format's codecs): its reader,
    // whether its response status is known to it, and whether the transfer
    // is paused until the client catches up.
    std::unique_ptr<answer_stream, answer_stream_deleter> stream;
    bool stream_response_known;
    bool stream_paused;
    // Work the engine does for the transfer after the current libcurl call.
    pending_link pending;
};

enum class relay_state : unsigned char {
    idle,
    connecting,   // a non-blocking connect waits for the first writable report
    sending,      // the client's request frame goes out
    receiving,    // the companion's reply frame comes in
};

// The link to a companion daemon, for a request relayed to one.
struct relay_link {
    int32_t fd;                 // -1 unless a relay runs
    relay_state state;
    frame_out out;              // the client's frame, as it came
    frame_in in;                // the companion's reply
    const char* daemon;         // static texts naming the companion, for a late "not running" reply
    const char* hint;
    // The relay time limit's list, oldest first (relay/relay_deadlines.h).
    client_conn* older;
    client_conn* newer;
    int64_t deadline_ms;
    bool listed;
};

// One client connection, split by role: the client socket with its incoming
// request and outgoing frames, what routing decided, and the road the request
// took (an HTTP exchange or a companion relay). Buffers and texts are owning
// members, so a field added here cannot leak; the handles whose release order
// matters stay raw and are released, in that order, by the teardown.
struct client_conn {
    int32_t fd;
    bool registered;            // fd is in the epoll set (ADD once, MOD afterwards)
    uint32_t interest;          // the events it is registered for
    // Tells a stale epoll report (for a descriptor number torn down and reused
    // within one batch) from a report for this record.
    uint32_t generation;
    frame_in in;                // the request
    frame_out out;              // the replies

    const provider_entry* provider;
    request_kind kind;
    const char* user;           // the peer's user name, from the accept-time cache (static)
    journal_entry journal;      // what routing captured for the journal line
    timespec mono_start;

    http_exchange http;
    relay_link relay;
    // Set by whoever attaches a road (a transfer or a relay) and cleared when
    // it is detached: the teardown calls it, so this layer knows neither road.
    void (*detach_road)(client_conn& conn);
    // Set while a streamed answer's transfer runs: more frames are to come,
    // so a written queue does not end the connection, and the writer calls it
    // whenever the queue has shrunk (the transfer may resume).
    void (*frames_drained)(client_conn& conn);
};

// The one teardown: the road first (libcurl points into the record), then the
// client socket and the record itself.
struct conn_closer {
    void operator()(client_conn* conn) const noexcept;
};
using conn_owner = std::unique_ptr<client_conn, conn_closer>;

// The handler of a report on a waiting record takes it over.
[[nodiscard]] inline conn_owner conn_adopt(client_conn* conn) { return conn_owner(conn); }
// The record waits for its next report; the tables keep referring to it.
inline void conn_wait(conn_owner conn) { (void)conn.release(); }

// Accepts one client: its new record, or null when there is none (or no room).
[[nodiscard]] conn_owner conn_accept(int listen_fd);

// A full descriptor table (EMFILE or ENFILE on accept) takes the listener out
// of the epoll set, so its level-triggered report cannot spin the loop. A
// client leaving puts it back, and so does a retry a second later (the table
// may be full for reasons no client of ours will end).
bool conn_accept_paused();
// Milliseconds until the retry (0 once due), -1 while accepting.
int conn_accept_retry_timeout_ms(int64_t now_ms);
void conn_accept_retry_if_due(int64_t now_ms);

enum class frame_status {
    waiting,   // more of the frame is to come: the socket is watched for it
    complete,  // the request is whole (and NUL-terminated) in the record
    ended,     // the client hung up, sent too much, or memory ran out: close it
};
// Reads what has arrived of the request frame.
[[nodiscard]] frame_status conn_read_request(client_conn& conn);
// Frames and starts writing a reply; the record is closed once the reply is
// written or has failed.
void conn_send_reply(conn_owner conn, const char* text, uint64_t len);
// Writes what it can of a waiting reply; closes the connection once finished or failed.
void conn_flush(conn_owner conn);
