#include "engine/multiplexer.h"

#include "base/daemon_state.h"
#include "base/epoll_tag.h"
#include "client/client_conn.h"
#include "client/fd_tables.h"
#include "provider/catalogue.h"
#include "provider/local_addresses.h"
#include "engine/capture.h"
#include "answer/completion.h"
#include "engine/easy_pool.h"
#include "engine/host_admission.h"
#include "answer/full_completion.h"
#include "answer/stream_relay.h"
#include "answer/other_kind_answer.h"
#include "engine/transfer_config.h"
#include "engine/transfer_outcome.h"
#include "engine/transfer_timer.h"
#include "answer/wait_notice.h"
#include "engine/pending_work.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>
#include <utility>

uint32_t epoll_events_for_poll_action(int action) {
    // Asking for EPOLLOUT on a connected socket that libcurl only reads from
    // would wake every wait at once and spin a core while providers think.
    uint32_t events = 0;
    if (action & CURL_POLL_IN) events |= EPOLLIN;
    if (action & CURL_POLL_OUT) events |= EPOLLOUT;
    return events;
}

int curl_select_bits_for_events(uint32_t events) {
    int bits = 0;
    if (events & EPOLLIN) bits |= CURL_CSELECT_IN;
    if (events & EPOLLOUT) bits |= CURL_CSELECT_OUT;
    if (events & (EPOLLERR | EPOLLHUP)) bits |= CURL_CSELECT_ERR;
    return bits;
}

socket_registration registration_step(transfer_socket_watch& watch, int action) {
    if (action == CURL_POLL_REMOVE) {
        // Kept in the set: a kept-alive connection is usually wanted again by
        // the next transfer, and closing the socket ends the registration.
        watch.wanted = false;
        return socket_registration::none;
    }
    const uint32_t events = epoll_events_for_poll_action(action);
    const bool was_in_set = watch.in_set;
    const bool same = was_in_set && watch.events == events;
    watch = {true, true, events};
    if (same) return socket_registration::none;
    return was_in_set ? socket_registration::modify : socket_registration::add;
}

namespace {

// A handle that never became a transfer goes back to the pool.
struct easy_give_back_deleter {
    easy_pool* pool;
    void operator()(CURL* easy) const { easy_give_back(*pool, easy, transfer_end::completed); }
};

bool in_tables(curl_socket_t socket) {
    return static_cast<unsigned>(socket) < static_cast<unsigned>(k_fd_table_size);
}

curl_socket_t socket_of_connection(const transfer_engine& engine, curl_off_t connection) {
    if (connection < 0) return CURL_SOCKET_BAD;
    for (int fd = 0; fd < k_fd_table_size; ++fd)
        if (engine.sockets[fd].connection_plus_one == connection + 1 && engine.sockets[fd].watch.in_set) return fd;
    return CURL_SOCKET_BAD;
}

answer_protocol protocol_spoken(CURL* easy) {
    long version = CURL_HTTP_VERSION_NONE;
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    if (version == CURL_HTTP_VERSION_NONE) return answer_protocol::unknown;
    return version >= CURL_HTTP_VERSION_2_0 ? answer_protocol::http2 : answer_protocol::http1;
}

// Takes the record's transfer out of the multiplexer; libcurl resets a
// stream that has not ended. Only a handle whose transfer libcurl completed
// serves another chat (engine/easy_pool.h). The record's pending work goes
// with it.
void remove_transfer(transfer_engine& engine, client_conn& conn, transfer_end end) {
    pending_forget(engine.pending, conn.http.pending);
    CURL* easy = conn.http.easy;
    conn.http.easy = nullptr;
    conn_set_stage(conn, conn_stage::answering);
    curl_multi_remove_handle(engine.multi, easy);
    admission_leave(engine.admission, conn.fd, protocol_spoken(easy));
    easy_give_back(engine.handles, easy, end);
}

// libcurl queues the reset of an abandoned HTTP/2 stream in its
// connection's output buffer and writes the buffer only when a transfer on
// the connection next runs; running one (a read report on the socket) sends
// it. The socket is noted at most once.
void queue_reset_flush(transfer_engine& engine, curl_socket_t socket) {
    if (!in_tables(socket)) return;
    pending_link& reset = engine.resets[socket];
    reset.socket = socket;
    pending_note(engine.pending, reset, pending_work::reset_queued);
}

// Runs the transfers still on each noted connection, which writes out its
// queued resets. A socket libcurl no longer watches carries none of ours:
// without a transfer left the connection was closed (CURLOPT_FORBID_REUSE).
void flush_queued_resets(transfer_engine& engine) {
    pending_walk walk(engine.pending, pending_work::reset_queued);
    while (pending_link* reset = walk.next()) {
        if (!engine.sockets[reset->socket].watch.wanted) continue;
        int running = 0;
        curl_multi_socket_action(engine.multi, reset->socket, CURL_CSELECT_IN, &running);
    }
}

// Transfers that libcurl gave a descriptor past the tables (a socket it made
// itself, such as the resolver's wake-up pair). Such a socket cannot be
// watched, so the transfer would only creep along on timeouts; it is failed
// right after the libcurl call that reported it.
void fail_unwatchable_transfers(transfer_engine& engine) {
    pending_walk walk(engine.pending, pending_work::unwatchable);
    while (pending_link* link = walk.next()) {
        conn_owner conn = conn_adopt(link->conn);
        remove_transfer(engine, *conn, transfer_end::cut_short);
        snprintf(conn->http.error_text, sizeof conn->http.error_text, "%s", k_no_descriptor_free_text);
        answer_failed_transfer(std::move(conn));
    }
}

// Consumes every finished transfer libcurl has queued, each one answered.
void drain_completed_transfers(transfer_engine& engine) {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(engine.multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        // The message does not survive the removal of its handle: copy it first.
        CURL* easy = msg->easy_handle;
        CURLcode result = msg->data.result;

        client_conn* waiting = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &waiting);
        if (waiting == nullptr) {
            curl_multi_remove_handle(engine.multi, easy);
            easy_give_back(engine.handles, easy, transfer_end::cut_short);
            continue;
        }
        conn_owner conn = conn_adopt(waiting);
        const answer_facts facts = answer_facts_of(easy);
        const bool whole = !conn->http.resp.over_limit && answer_arrived_whole(result, facts);
        if (!whole)
            settle_failure_text(conn->http.error_text, sizeof conn->http.error_text, result,
                                conn->http.no_descriptor_free);
        const long status = log_mode || conn->http.shape != reply_shape::plain ? facts.status : 0;
        remove_transfer(engine, *conn, result == CURLE_OK ? transfer_end::completed : transfer_end::cut_short);
        answer_completed_transfer(std::move(conn), whole, facts, status);
    }
}

void start_admitted_transfers(transfer_engine& engine);

// Streams whose last frame was queued during the call and whose transfer
// still runs (the provider's end of the body has not come, or more follows
// an error event): the chat is answered now. The transfer ends at once and
// the client's connection closes once the frame is written, so a client that
// hangs up at the last frame finds its chat counted and journalled.
void end_answered_streams(transfer_engine& engine) {
    pending_walk walk(engine.pending, pending_work::stream_ended);
    while (pending_link* link = walk.next()) {
        conn_owner conn = conn_adopt(link->conn);
        long status = 0;
        curl_easy_getinfo(conn->http.easy, CURLINFO_RESPONSE_CODE, &status);
        abandon_transfer(*conn);  // the transfer's end, as when a client leaves
        answer_transfer(std::move(conn), true, status);
    }
}

// The frames that streams queued during the call after their first.
void write_queued_frames(transfer_engine& engine) {
    pending_walk walk(engine.pending, pending_work::frames_to_write);
    while (pending_link* link = walk.next()) write_streamed_frames(*link->conn);
}

// What follows every curl_multi_socket_action: the frames streamed during it
// are written, transfers libcurl could not watch fail, finished ones are
// answered, streams whose last frame is out end, and chats waiting for the
// room these made start.
void after_socket_action(transfer_engine& engine) {
    const pending_list& pending = engine.pending;
    if (pending_count(pending, pending_work::frames_to_write) > 0) write_queued_frames(engine);
    if (pending_count(pending, pending_work::unwatchable) > 0) fail_unwatchable_transfers(engine);
    drain_completed_transfers(engine);
    if (pending_count(pending, pending_work::stream_ended) > 0) end_answered_streams(engine);
    start_admitted_transfers(engine);
}

// The descriptor's watch (transfer_socket_watch) picks the epoll operation.
// A socket libcurl lets go of stays registered until it reports something
// (one EPOLL_CTL_DEL then) or is closed, and is reused without a call when
// the next transfer asks for the same events. Should the watch be stale (a
// socket libcurl closed itself), the other operation still registers.
int on_transfer_socket(CURL* easy, curl_socket_t socket, int action, void* engine_data, void*) {
    auto& engine = *static_cast<transfer_engine*>(engine_data);
    if (!in_tables(socket)) {
        if (action == CURL_POLL_REMOVE) return 0;
        if (debug_mode) fprintf(stderr, "[WARN] curl socket %d out of range\n", socket);
        client_conn* conn = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &conn);
        if (conn != nullptr) pending_note(engine.pending, conn->http.pending, pending_work::unwatchable);
        return 0;
    }
    transfer_socket_watch& watch = engine.sockets[socket].watch;
    const socket_registration step = registration_step(watch, action);
    epoll_event ev{};
    ev.events = watch.events;
    ev.data.u64 = event_data(socket, 0);
    switch (step) {
        case socket_registration::none:
            break;
        case socket_registration::add:
            if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, socket, &ev) != 0 && errno == EEXIST)
                epoll_ctl(epoll_fd, EPOLL_CTL_MOD, socket, &ev);
            break;
        case socket_registration::modify:
            if (epoll_ctl(epoll_fd, EPOLL_CTL_MOD, socket, &ev) != 0 && errno == ENOENT)
                epoll_ctl(epoll_fd, EPOLL_CTL_ADD, socket, &ev);
            break;
    }
    return 0;
}

// Whatever was known of a descriptor number belonged to an earlier socket.
void forget_socket(transfer_engine& engine, curl_socket_t socket) {
    engine.sockets[socket] = {};
    pending_forget(engine.pending, engine.resets[socket]);
}

// The record a socket is opened for, and its engine (CURLOPT_OPENSOCKETDATA).
struct socket_opener {
    transfer_engine* engine;
    client_conn* conn;
};

// libcurl closes the sockets it got from open_transfer_socket here; the
// close also ends the socket's registration.
int close_transfer_socket(void* engine_data, curl_socket_t socket) {
    if (in_tables(socket)) forget_socket(*static_cast<transfer_engine*>(engine_data), socket);
    return close(socket);
}

// libcurl's connection sockets are made here, so that one past the tables is
// refused before any byte is sent and the transfer fails at once. The record
// learns when a descriptor was what it lacked: libcurl's own text would
// blame the server.
curl_socket_t open_transfer_socket(void* record, curlsocktype, curl_sockaddr* address) {
    auto* conn = static_cast<client_conn*>(record);
    int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) {
        if (is_descriptor_exhaustion(errno)) conn->http.no_descriptor_free = true;
        return CURL_SOCKET_BAD;
    }
    if (fd >= k_fd_table_size) {
        if (debug_mode) fprintf(stderr, "[WARN] Refused transfer socket %d: past the descriptor tables\n", fd);
        close(fd);
        conn->http.no_descriptor_free = true;
        return CURL_SOCKET_BAD;
    }
    transfer_engine& engine = *conn->http.engine;
    forget_socket(engine, fd);
    if (conn->http.easy != nullptr) {
        curl_off_t connection = -1;
        curl_easy_getinfo(conn->http.easy, CURLINFO_CONN_ID, &connection);
        engine.sockets[fd].connection_plus_one = connection + 1;
    }
    return fd;
}

// Only records: the loop's wait and its after-batch step act on the deadline.
int on_transfer_timer(CURLM*, long timeout_ms, void* engine_data) {
    auto& engine = *static_cast<transfer_engine*>(engine_data);
    deadline_set(engine.curl_deadline, timeout_ms, timeout_ms > 0 ? monotonic_us() : 0);
    return 0;
}

// libcurl and its TLS library are set up by the first transfer, not at
// start-up: their initialisation touches about 2.4 MiB of library pages that
// an idle daemon never needs. The message of a failed start, or null.
const char* engine_start(transfer_engine& engine) {
    if (engine.multi != nullptr) return nullptr;
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) return "Failed to initialize libcurl";
    engine.share = curl_share_init();
    if (engine.share == nullptr) {
        curl_global_cleanup();
        return "Failed to initialize share handle";
    }
    // Only DNS answers are shared. libcurl 8.13 and later ignore the multi
    // handle's connection limits for a connection cache held by a share, and
    // with one multi handle its own cache is already the one pool.
    curl_share_setopt(engine.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    engine.multi = curl_multi_init();
    if (engine.multi == nullptr) {
        curl_share_cleanup(engine.share);
        engine.share = nullptr;
        curl_global_cleanup();
        return "Failed to initialize libcurl multi handle";
    }
    CURLM* multi = engine.multi;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, on_transfer_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &engine);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, on_transfer_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, &engine);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    // The admission holds each server at its own limit; libcurl's limits are
    // only the ceiling (its host limit is one for every host).
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(admission_connections_in_all(engine.admission)));
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(admission_largest_connection_limit(engine.admission)));
    // Unset, libcurl keeps 4 idle connections per running transfer: the
    // connections of a row's burst would be closed as it winds down.
    if (admission_connections_in_all(engine.admission) > k_total_connections)
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(admission_connections_in_all(engine.admission)));
    curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(k_streams_per_connection));
    return nullptr;
}

}  // namespace

void transfer_cleanup(transfer_engine& engine) {
    if (engine.multi == nullptr) return;
    easy_pool_clear(engine.handles);
    curl_multi_cleanup(engine.multi);
    engine.multi = nullptr;
    curl_share_cleanup(engine.share);
    engine.share = nullptr;
    curl_global_cleanup();
    engine.curl_deadline = transfer_deadline{};
    // The cleanup closed libcurl's sockets (close_transfer_socket), which
    // drops their queued resets; none may outlive the multi handle.
    for (int fd = 0; fd < k_fd_table_size; ++fd) pending_forget(engine.pending, engine.resets[fd]);
}

namespace {

// A transfer's place at its host, given back unless the transfer began.
struct admission_place {
    host_admission& rooms;
    int client_fd;
    bool kept = false;
    ~admission_place() {
        if (!kept) admission_leave(rooms, client_fd, answer_protocol::unknown);
    }
};

// A transfer with its place at its host (engine/host_admission.h) begins.
void begin_transfer(transfer_engine& engine, conn_owner conn, const char* url) {
    admission_place place{engine.admission, conn->fd};
    // Owned here until the multiplexer takes it: setting it up can run out
    // of memory (std::bad_alloc), and the handle must not outlive that.
    std::unique_ptr<CURL, easy_give_back_deleter> easy(easy_take(engine.handles),
                                                       easy_give_back_deleter{&engine.handles});
    if (easy == nullptr) return conn_close(std::move(conn), conn_close_reason::no_memory);
    conn->http.engine = &engine;
    conn->http.pending.conn = conn.get();
    curl_easy_setopt(easy.get(), CURLOPT_SHARE, engine.share);
    // A pooled handle keeps the TLS sessions of its earlier transfers: new
    // connections would resume them, where a handle of its own made a full
    // handshake. Without the cache each transfer's handshakes stay as they were.
    curl_easy_setopt(easy.get(), CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(easy.get(), CURLOPT_OPENSOCKETFUNCTION, open_transfer_socket);
    curl_easy_setopt(easy.get(), CURLOPT_OPENSOCKETDATA, conn.get());
    conn->http.no_descriptor_free = false;
    curl_easy_setopt(easy.get(), CURLOPT_CLOSESOCKETFUNCTION, close_transfer_socket);
    curl_easy_setopt(easy.get(), CURLOPT_CLOSESOCKETDATA, &engine);
    configure_transfer(*conn, easy.get(), url);
    // Above its usual host limit libcurl would open a connection per transfer
    // while an HTTP/2 server's first is being made: they wait for it instead.
    if (admission_largest_connection_limit(engine.admission) > k_default_host_connections && strncmp(url, "https://", 8) == 0)
        curl_easy_setopt(easy.get(), CURLOPT_PIPEWAIT, 1L);
    if (is_other_kind(conn->kind)) {
        configure_other_kind_answer(*conn, easy.get());
    } else if (conn->http.shape != reply_shape::full_streamed) {
        curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, on_response_body);
        curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &conn->http.resp);
    }
    // Set before the handle joins the multi handle, whose callbacks may look
    // for the record from then on; a handle given back is reset.
    curl_easy_setopt(easy.get(), CURLOPT_PRIVATE, conn.get());

    CURLMcode added = curl_multi_add_handle(engine.multi, easy.get());
    if (added != CURLM_OK) {
        // Never sent: answer now rather than leave the client waiting.
        snprintf(conn->http.error_text, sizeof conn->http.error_text, "%s", curl_multi_strerror(added));
        pending_forget(engine.pending, conn->http.pending);
        easy.reset();
        return answer_failed_transfer(std::move(conn));
    }
    conn->http.easy = easy.release();
    place.kept = true;
    // (A whole answer read through a format's codecs has a reader too, but
    // no frames before its last.)
    conn_set_stage(*conn, conn->http.shape == reply_shape::full_streamed ? conn_stage::streaming
                                                                          : conn_stage::transfer_running);
    // libcurl holds the record from here (CURLINFO_PRIVATE) until the transfer
    // ends or the client leaves. It asked for a 0 ms timeout: the transfer
    // gets going right after the loop's current batch, together with any
    // others started in it.
    conn_wait(std::move(conn));
}

}  // namespace

void leave_admission_queue(client_conn& conn) {
    admission_withdraw(conn.http.engine->admission, &conn);
    conn_set_stage(conn, conn_stage::routing);
}

namespace {

// The chat waits for room at its host. The wait does not count in the
// transfer's time limits, which start when it begins; its latency is still
// measured from the request's arrival.
void wait_for_admission(transfer_engine& engine, conn_owner conn, int host, const char* url) {
    admission_wait(engine.admission, host, conn.get(), url, monotonic_us());
    conn->http.engine = &engine;
    conn_set_stage(*conn, conn_stage::waiting_for_host);
    if (debug_mode)
        fprintf(stderr, "[DEBUG] fd=%d waits for a connection to %s (%s, %d at most)\n", conn->fd, url,
                conn->provider->name, admission_connection_limit(engine.admission, host));
    if (conn->wants_wait_notice) send_wait_notice(*conn, wait_notice_frame(conn->provider->name));
    conn_wait(std::move(conn));
}

// Called after each libcurl call and after each batch of reports: the ended
// transfers have made their room by then, and a start's failure answers only
// its own client.
void start_admitted_transfers(transfer_engine& engine) {
    for (admitted_transfer next = admission_next(engine.admission); next.conn != nullptr;
         next = admission_next(engine.admission)) {
        conn_owner conn = conn_adopt(next.conn);
        conn_set_stage(*conn, conn_stage::routing);  // out of the queue, its transfer about to start
        const int64_t waited_ms = (monotonic_us() - next.queued_us) / 1000;
        if (debug_mode)
            fprintf(stderr, "[DEBUG] fd=%d waited %lld ms for a connection to %s\n", conn->fd,
                    static_cast<long long>(waited_ms), next.url);
        // Without memory for its start, the chat's client is let go (the
        // owner closes it), as a request routed without memory is.
        try {
            if (conn->wants_wait_notice) send_wait_notice(*conn, wait_over_frame(waited_ms));
            begin_transfer(engine, std::move(conn), next.url);
        } catch (const std::bad_alloc&) {
        }
    }
}

}  // namespace

void start_transfer(transfer_engine& engine, conn_owner conn, const char* url) {
    if (const char* failure = engine_start(engine)) {
        report_error_text(LOG_ERR, failure);
        snprintf(conn->http.error_text, sizeof conn->http.error_text, "%s", failure);
        return answer_failed_transfer(std::move(conn));
    }
    const int host = admission_host_of(engine.admission, url);
    if (!admission_enter(engine.admission, host, conn->fd))
        return wait_for_admission(engine, std::move(conn), host, url);
    begin_transfer(engine, std::move(conn), url);
}

void abandon_transfer(client_conn& conn) {
    if (conn.http.easy == nullptr) return;
    transfer_engine& engine = *conn.http.engine;
    // A stream whose last frame is queued was answered: its client leaving
    // before the transfer ended changes nothing in the ledger or the journal.
    if (pending_has(conn.http.pending, pending_work::stream_ended)) {
        long status = 0;
        curl_easy_getinfo(conn.http.easy, CURLINFO_RESPONSE_CODE, &status);
        settle_stream_of_leaving_client(conn, status);
    }
    // A connection that no other transfer uses is closed rather than kept:
    // that ends the abandoned stream at the provider now. One that others
    // use is kept, and its queued reset flushed after the loop's batch.
    curl_easy_setopt(conn.http.easy, CURLOPT_FORBID_REUSE, 1L);
    curl_off_t connection = -1;
    curl_easy_getinfo(conn.http.easy, CURLINFO_CONN_ID, &connection);
    const curl_socket_t socket = socket_of_connection(engine, connection);
    remove_transfer(engine, conn, transfer_end::cut_short);
    if (socket != CURL_SOCKET_BAD) queue_reset_flush(engine, socket);
}

void transfer_note_frames(client_conn& conn) {
    pending_note(conn.http.engine->pending, conn.http.pending, pending_work::frames_to_write);
}

void transfer_note_stream_end(client_conn& conn) {
    pending_note(conn.http.engine->pending, conn.http.pending, pending_work::stream_ended);
}

void on_transfer_ready(transfer_engine& engine, int fd, uint32_t events) {
    transfer_socket_watch& watch = engine.sockets[fd].watch;
    if (!watch.in_set) return;  // a report collected before its socket was closed
    if (!watch.wanted) {
        // A socket libcurl let go of (a kept-alive connection the provider
        // closed or wrote to): libcurl learns of it when it next checks.
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        watch = {};
        return;
    }
    int running = 0;
    curl_multi_socket_action(engine.multi, fd, curl_select_bits_for_events(events), &running);
    after_socket_action(engine);
}

// Queued resets are due at once, like a 0 ms timeout of libcurl's.
int transfer_wait_timeout_ms(const transfer_engine& engine) {
    if (pending_count(engine.pending, pending_work::reset_queued) > 0) return 0;
    if (!engine.curl_deadline.armed) return -1;
    if (engine.curl_deadline.due_us == 0) return 0;
    return deadline_wait_ms(engine.curl_deadline, monotonic_us());
}

void run_due_transfer_timeout(transfer_engine& engine) {
    if (pending_count(engine.pending, pending_work::reset_queued) > 0) {
        flush_queued_resets(engine);
        after_socket_action(engine);
    }
    // Room made by clients torn down in the batch (abandoned transfers).
    start_admitted_transfers(engine);
    transfer_deadline& deadline = engine.curl_deadline;
    if (!deadline.armed) return;
    if (deadline.due_us != 0 && !deadline_due(deadline, monotonic_us())) return;
    deadline.armed = false;
    int running = 0;
    curl_multi_socket_action(engine.multi, CURL_SOCKET_TIMEOUT, 0, &running);
    // libcurl calls its timer callback only when its earliest timeout moves,
    // so one it found not quite due yet would be lost: ask for it again.
    if (!deadline.armed) {
        long timeout_ms = -1;
        curl_multi_timeout(engine.multi, &timeout_ms);
        deadline_set(deadline, timeout_ms, timeout_ms > 0 ? monotonic_us() : 0);
    }
    after_socket_action(engine);
}
