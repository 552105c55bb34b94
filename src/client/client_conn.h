// The per-connection record, its owner type and the client connection's
// life: accept, the request frame reader, the reply writer and the one teardown.
//
// Who may free the record is said by the signatures: a function that takes a
// conn_owner by value takes the record over (it answers, hands it on, or
// closes it with conn_close and the reason); one that takes a client_conn&
// only reads and writes it. An owner that goes out of scope still closes the
// record (as when an exception unwinds). A record that no owner holds is
// waiting for its next report: the descriptor tables (and libcurl's private
// pointer, during a transfer) refer to it, and the handler of that report
// adopts it, once: a second owner is a fault that aborts.
#pragma once

#include "base/owned_memory.h"
#include "client/frame_io.h"
#include "engine/pending_work.h"
#include "journal/journal.h"
#include "provider/request_kind.h"
#include "retry/retry_state.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>

class answer_stream;
struct client_conn;
struct curl_slist;
struct loop_state;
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

// Frees a streamed answer's reader (answer/stream_relay.cpp), so that this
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
    uint64_t token_estimate;    // count_tokens: what a failed tokenizer falls back to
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

// Where a record is in its life, set where it moves on (conn_set_stage). The
// stage also names the road that holds the record, which the teardown and
// the reply writer call by name (client/road_calls.h).
enum class conn_stage : unsigned char {
    reading_request,   // the request frame arrives
    routing,           // the request is whole: it is read, routed and its road set up
    waiting_for_host,  // an HTTP chat waits in its host's queue for room; nothing is sent yet
    transfer_running,  // libcurl runs the exchange; the answer is read whole
    streaming,         // libcurl runs the exchange; frames go to the client as they come
    relaying,          // a companion is being sent the request, or its reply is awaited
    answering,         // the road is detached: the outcome is counted, journalled and framed
    writing_reply,     // the last frame waits for room at the client; then the record closes
    waiting_to_retry,  // a failed attempt of a chat that asked for retries: the next one waits its turn
};
const char* conn_stage_name(conn_stage stage);

// Why a record is closed, for the teardown's debug line.
enum class conn_close_reason : unsigned char {
    unnamed,          // its owner went out of scope (unwound by an exception, or a path that names none)
    replied,          // the reply is written in full
    client_gone,      // the client hung up, wrote past its frame, or a write to it failed
    refused,          // a request that gets no reply: not JSON, no such provider, or a refused key
    no_memory,        // memory ran out on the way
    reply_lost,       // the reply cannot be framed: too long for a frame, or no memory to queue it
    companion_gone,   // the companion hung up, or its reply frame cannot be read
    relay_timed_out,  // the companion sent no reply within the relay time limit
    shutting_down,    // the daemon stops
};
const char* conn_close_reason_name(conn_close_reason why);

// One client connection, split by role: the client socket with its incoming
// request and outgoing frames, what routing decided, and the road the request
// took (an HTTP exchange or a companion relay). Buffers and texts are owning
// members, so a field added here cannot leak; the handles whose release order
// matters stay raw and are released, in that order, by the teardown.
struct client_conn {
    loop_state* loop;           // the loop that accepted it: its tables, lists and counters
    int32_t fd;
    bool registered;            // fd is in the epoll set (ADD once, MOD afterwards)
    uint32_t interest;          // the events it is registered for
    // Tells a stale epoll report (for a descriptor number torn down and reused
    // within one batch) from a report for this record.
    uint32_t generation;
    conn_stage stage;
    bool owned;                 // a conn_owner holds it (no handler may adopt it again)
    conn_close_reason close_why;
    frame_in in;                // the request
    frame_out out;              // the replies

    const provider_entry* provider;
    request_kind kind;
    const char* user;           // the peer's user name, from the loop's accept-time cache
    journal_entry journal;      // what routing captured for the journal line
    timespec mono_start;
    bool wants_wait_notice;     // "wait_notice": told when its chat waits for a connection
    // The model a chat goes to, for the usage by model (cut like the file's
    // names); held in the record so that no chat allocates for it.
    char usage_model[64];

    http_exchange http;
    relay_link relay;
    // Set only for a full-mode chat that asked for retries or fallbacks.
    std::unique_ptr<retry::retry_state, retry_state_deleter> retry;
};

inline void conn_set_stage(client_conn& conn, conn_stage stage) { conn.stage = stage; }

// The one teardown: the road first (libcurl points into the record), then the
// client socket and the record itself.
struct conn_closer {
    void operator()(client_conn* conn) const noexcept;
};

// A broken invariant of the record's life: the message on stderr, then abort.
[[noreturn]] void conn_fault(const client_conn& conn, const char* what) noexcept;

// The one holder of a record: move-only, it closes the record when it goes
// out of scope. release() hands the record back to whoever refers to it (the
// descriptor tables, libcurl's private pointer) until its next report.
class conn_owner {
public:
    conn_owner() noexcept = default;
    conn_owner(std::nullptr_t) noexcept {}
    conn_owner(conn_owner&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
    conn_owner& operator=(conn_owner&& other) noexcept {
        if (this != &other) {
            reset();
            conn_ = other.conn_;
            other.conn_ = nullptr;
        }
        return *this;
    }
    conn_owner(const conn_owner&) = delete;
    conn_owner& operator=(const conn_owner&) = delete;
    ~conn_owner() { reset(); }

    client_conn* get() const noexcept { return conn_; }
    client_conn* operator->() const noexcept { return conn_; }
    client_conn& operator*() const noexcept { return *conn_; }
    explicit operator bool() const noexcept { return conn_ != nullptr; }

    [[nodiscard]] client_conn* release() noexcept {
        client_conn* conn = conn_;
        conn_ = nullptr;
        if (conn != nullptr) conn->owned = false;
        return conn;
    }
    void reset() noexcept {
        if (client_conn* conn = release()) conn_closer{}(conn);
    }

private:
    explicit conn_owner(client_conn* conn) noexcept : conn_(conn) {
        // Checked in every build: two owners would close the record twice.
        if (conn_->owned) conn_fault(*conn_, "adopted while already owned");
        conn_->owned = true;
    }
    friend conn_owner conn_adopt(client_conn* conn) noexcept;

    client_conn* conn_ = nullptr;
};

// The handler of a report on a waiting record takes it over; a record that
// an owner holds already is a fault.
[[nodiscard]] inline conn_owner conn_adopt(client_conn* conn) noexcept { return conn_owner(conn); }
// The record waits for its next report; the tables keep referring to it.
inline void conn_wait(conn_owner conn) { (void)conn.release(); }
// Closes the record on purpose, for the reason given.
inline void conn_close(conn_owner conn, conn_close_reason why) {
    conn->close_why = why;
    conn.reset();
}

// Accepts one client on the loop's listener: its new record, or null when
// there is none (or no room).
[[nodiscard]] conn_owner conn_accept(loop_state& loop);

// A full descriptor table (EMFILE or ENFILE on accept) takes the listener out
// of the epoll set, so its level-triggered report cannot spin the loop. A
// client leaving puts it back, and so does a retry a second later (the table
// may be full for reasons no client of ours will end).
bool conn_accept_paused(const loop_state& loop);
// Milliseconds until the retry (0 once due), -1 while accepting.
int conn_accept_retry_timeout_ms(const loop_state& loop, int64_t now_ms);
void conn_accept_retry_if_due(loop_state& loop, int64_t now_ms);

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
