#include "transfer/multiplexer.h"

#include "base/daemon_state.h"
#include "base/epoll_tag.h"
#include "client/client_conn.h"
#include "client/fd_tables.h"
#include "provider/catalogue.h"
#include "provider/local_addresses.h"
#include "transfer/capture.h"
#include "answer/completion.h"
#include "transfer/easy_pool.h"
#include "transfer/host_admission.h"
#include "answer/full_completion.h"
#include "answer/stream_relay.h"
#include "answer/other_kind_answer.h"
#include "transfer/transfer_config.h"
#include "transfer/transfer_outcome.h"
#include "transfer/transfer_timer.h"
#include "transfer/wait_notice.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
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

CURLM* multi = nullptr;
CURLSH* share = nullptr;

// A handle that never became a transfer goes back to the pool.
struct easy_give_back_deleter {
    void operator()(CURL* easy) const { easy_give_back(easy, transfer_end::completed); }
};

// The sockets libcurl uses, by descriptor.
transfer_socket_watch transfer_sockets[k_fd_table_size];
// libcurl's number of the connection each socket was made for
// (CURLINFO_CONN_ID), -1 for none: an abandoned transfer names only its
// connection, and its queued reset is flushed through the socket.
curl_off_t connection_of_socket[k_fd_table_size];

curl_socket_t socket_of_connection(curl_off_t connection) {
    if (connection < 0) return CURL_SOCKET_BAD;
    for (int fd = 0; fd < k_fd_table_size; ++fd)
        if (connection_of_socket[fd] == connection && transfer_sockets[fd].in_set) return fd;
    return CURL_SOCKET_BAD;
}

// libcurl's timeout (transfer/transfer_timer.h), set only by on_transfer_timer
// and by the expiry itself.
transfer_deadline curl_deadline;

// Transfers that libcurl gave a descriptor past the tables (a socket it made
// itself, such as the resolver's wake-up pair). Such a socket cannot be
// watched, so the transfer would only creep along on timeouts; it is failed
// right after the libcurl call that reported it. At most one entry a client.
CURL* unwatchable[k_fd_table_size];
int unwatchable_count = 0;

void forget_unwatchable(CURL* easy) {
    for (int i = 0; i < unwatchable_count; ++i) {
        if (unwatchable[i] == easy) {
            unwatchable[i] = unwatchable[--unwatchable_count];
            return;
        }
    }
}

void remember_unwatchable(CURL* easy) {
    for (int i = 0; i < unwatchable_count; ++i)
        if (unwatchable[i] == easy) return;
    if (unwatchable_count < k_fd_table_size) unwatchable[unwatchable_count++] = easy;
}

answer_protocol protocol_spoken(CURL* easy) {
    long version = CURL_HTTP_VERSION_NONE;
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    if (version == CURL_HTTP_VERSION_NONE) return answer_protocol::unknown;
    return version >= CURL_HTTP_VERSION_2_0 ? answer_protocol::http2 : answer_protocol::http1;
}

// Takes the record's transfer out of the multiplexer; libcurl resets a
// stream that has not ended. Only a handle whose transfer libcurl completed
// serves another chat (transfer/easy_pool.h).
void remove_transfer(client_conn& conn, transfer_end end) {
    forget_streamed_frames(conn);
    CURL* easy = conn.http.easy;
    conn.http.easy = nullptr;
    conn_set_stage(conn, conn_stage::answering);
    curl_multi_remove_handle(multi, easy);
    admission_leave(conn.fd, protocol_spoken(easy));
    easy_give_back(easy, end);
}

// Connections holding the reset of an abandoned HTTP/2 stream, by socket.
// libcurl queues that reset in the connection's output buffer and writes the
// buffer only when a transfer on the connection next runs; running one (a
// read report on the socket) sends it. Each socket at most once.
int resets_queued_on[k_fd_table_size];
int resets_queued_count = 0;

void queue_reset_flush(curl_socket_t socket) {
    if (static_cast<unsigned>(socket) >= static_cast<unsigned>(k_fd_table_size)) return;
    for (int i = 0; i < resets_queued_count; ++i)
        if (resets_queued_on[i] == socket) return;
    resets_queued_on[resets_queued_count++] = socket;
}

// Runs the transfers still on each listed connection, which writes out its
// queued resets. A socket libcurl no longer watches carries none of ours:
// without a transfer left the connection was closed (CURLOPT_FORBID_REUSE).
void flush_queued_resets() {
    while (resets_queued_count > 0) {
        const int fd = resets_queued_on[--resets_queued_count];
        if (!transfer_sockets[fd].wanted) continue;
        int running = 0;
        curl_multi_socket_action(multi, fd, CURL_CSELECT_IN, &running);
    }
}

void fail_unwatchable_transfers() {
    while (unwatchable_count > 0) {
        CURL* easy = unwatchable[--unwatchable_count];
        client_conn* waiting = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &waiting);
        if (waiting == nullptr || waiting->http.easy != easy) continue;
        conn_owner conn = conn_adopt(waiting);
        remove_transfer(*conn, transfer_end::cut_short);
        snprintf(conn->http.error_text, sizeof conn->http.error_text, "%s", k_no_descriptor_free_text);
        answer_failed_transfer(std::move(conn));
    }
}

// Consumes every finished transfer libcurl has queued, each one answered.
void drain_completed_transfers() {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        // The message does not survive the removal of its handle: copy it first.
        CURL* easy = msg->easy_handle;
        CURLcode result = msg->data.result;

        client_conn* waiting = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &waiting);
        if (waiting == nullptr) {
            curl_multi_remove_handle(multi, easy);
            easy_give_back(easy, transfer_end::cut_short);
            continue;
        }
        conn_owner conn = conn_adopt(waiting);
        const answer_facts facts = answer_facts_of(easy);
        bool whole = !conn->http.resp.over_limit && answer_arrived_whole(result, facts);
        // (The other kinds' answers are read by a scanner that finds a cut itself.)
        if (whole && conn->http.shape != reply_shape::full_streamed && !is_other_kind(conn->kind) &&
            answer_cut_short(facts, conn->http.resp.data.get(), conn->http.resp.len)) {
            whole = false;
            snprintf(conn->http.error_text, sizeof conn->http.error_text, "%s", k_answer_cut_short_text);
        }
        if (!whole)
            settle_failure_text(conn->http.error_text, sizeof conn->http.error_text, result,
                                conn->http.no_descriptor_free);
        const long status = log_mode || conn->http.shape != reply_shape::plain ? facts.status : 0;
        remove_transfer(*conn, result == CURLE_OK ? transfer_end::completed : transfer_end::cut_short);
        answer_transfer(std::move(conn), whole, status);
    }
}

void start_admitted_transfers();

// Streams whose last frame was queued during the call and whose transfer
// still runs (the provider's end of the body has not come, or more follows
// an error event): the chat is answered now. The transfer ends at once and
// the client's connection closes once the frame is written, so a client that
// hangs up at the last frame finds its chat counted and journalled.
void end_answered_streams() {
    while (client_conn* ended = next_ended_stream()) {
        conn_owner conn = conn_adopt(ended);
        long status = 0;
        curl_easy_getinfo(conn->http.easy, CURLINFO_RESPONSE_CODE, &status);
        abandon_transfer(*conn);  // the transfer's end, as when a client leaves
        answer_transfer(std::move(conn), true, status);
    }
}

// What follows every curl_multi_socket_action: the frames streamed during it
// are written, transfers libcurl could not watch fail, finished ones are
// answered, streams whose last frame is out end, and chats waiting for the
// room these made start.
void after_socket_action() {
    send_streamed_frames();
    fail_unwatchable_transfers();
    drain_completed_transfers();
    end_answered_streams();
    start_admitted_transfers();
}

// The descriptor's watch (transfer_socket_watch) picks the epoll operation.
// A socket libcurl lets go of stays registered until it reports something
// (one EPOLL_CTL_DEL then) or is closed, and is reused without a call when
// the next transfer asks for the same events. Should the watch be stale (a
// socket libcurl closed itself), the other operation still registers.
int on_transfer_socket(CURL* easy, curl_socket_t socket, int action, void*, void*) {
    if (static_cast<unsigned>(socket) >= static_cast<unsigned>(k_fd_table_size)) {
        if (action == CURL_POLL_REMOVE) return 0;
        if (debug_mode) fprintf(stderr, "[WARN] curl socket %d out of range\n", socket);
        remember_unwatchable(easy);
        return 0;
    }
    transfer_socket_watch& watch = transfer_sockets[socket];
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

// libcurl closes the sockets it got from open_transfer_socket here; the
// close also ends the socket's registration.
int close_transfer_socket(void*, curl_socket_t socket) {
    if (static_cast<unsigned>(socket) < static_cast<unsigned>(k_fd_table_size)) {
        transfer_sockets[socket] = {};
        connection_of_socket[socket] = -1;
    }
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
    transfer_sockets[fd] = {};  // whatever was known of the number belonged to an earlier socket
    connection_of_socket[fd] = -1;
    if (conn->http.easy != nullptr) curl_easy_getinfo(conn->http.easy, CURLINFO_CONN_ID, &connection_of_socket[fd]);
    return fd;
}

// Only records: the loop's wait and its after-batch step act on the deadline.
int on_transfer_timer(CURLM*, long timeout_ms, void*) {
    deadline_set(curl_deadline, timeout_ms, timeout_ms > 0 ? monotonic_us() : 0);
    return 0;
}

}  // namespace

namespace {

// libcurl and its TLS library are set up by the first transfer, not at
// start-up: their initialisation touches about 2.4 MiB of library pages that
// an idle daemon never needs. The message of a failed start, or null.
const char* engine_start() {
    if (multi != nullptr) return nullptr;
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) return "Failed to initialize libcurl";
    share = curl_share_init();
    if (share == nullptr) {
        curl_global_cleanup();
        return "Failed to initialize share handle";
    }
    // Only DNS answers are shared. libcurl 8.13 and later ignore the multi
    // handle's connection limits for a connection cache held by a share, and
    // with one multi handle its own cache is already the one pool.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    multi = curl_multi_init();
    if (multi == nullptr) {
        curl_share_cleanup(share);
        share = nullptr;
        curl_global_cleanup();
        return "Failed to initialize libcurl multi handle";
    }
    std::fill(std::begin(connection_of_socket), std::end(connection_of_socket), curl_off_t{-1});
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, on_transfer_socket);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, on_transfer_timer);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    // The admission holds each server at its own limit; libcurl's limits are
    // only the ceiling (its host limit is one for every host).
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(admission_connections_in_all()));
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(admission_largest_connection_limit()));
    // Unset, libcurl keeps 4 idle connections per running transfer: the
    // connections of a row's burst would be closed as it winds down.
    if (admission_connections_in_all() > k_total_connections)
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(admission_connections_in_all()));
    curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(k_streams_per_connection));
    return nullptr;
}

}  // namespace

void transfer_cleanup() {
    if (multi == nullptr) return;
    easy_pool_clear();
    curl_multi_cleanup(multi);
    multi = nullptr;
    curl_share_cleanup(share);
    share = nullptr;
    curl_global_cleanup();
    curl_deadline = transfer_deadline{};
    resets_queued_count = 0;
}

namespace {

// A transfer's place at its host, given back unless the transfer began.
struct admission_place {
    int client_fd;
    bool kept = false;
    ~admission_place() {
        if (!kept) admission_leave(client_fd, answer_protocol::unknown);
    }
};

// A transfer with its place at its host (transfer/host_admission.h) begins.
void begin_transfer(conn_owner conn, const char* url) {
    admission_place place{conn->fd};
    // Owned here until the multiplexer takes it: setting it up can run out
    // of memory (std::bad_alloc), and the handle must not outlive that.
    std::unique_ptr<CURL, easy_give_back_deleter> easy(easy_take());
    if (easy == nullptr) return conn_close(std::move(conn), conn_close_reason::no_memory);
    curl_easy_setopt(easy.get(), CURLOPT_SHARE, share);
    // A pooled handle keeps the TLS sessions of its earlier transfers: new
    // connections would resume them, where a handle of its own made a full
    // handshake. Without the cache each transfer's handshakes stay as they were.
    curl_easy_setopt(easy.get(), CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(easy.get(), CURLOPT_OPENSOCKETFUNCTION, open_transfer_socket);
    curl_easy_setopt(easy.get(), CURLOPT_OPENSOCKETDATA, conn.get());
    conn->http.no_descriptor_free = false;
    curl_easy_setopt(easy.get(), CURLOPT_CLOSESOCKETFUNCTION, close_transfer_socket);
    configure_transfer(*conn, easy.get(), url);
    // Above its usual host limit libcurl would open a connection per transfer
    // while an HTTP/2 server's first is being made: they wait for it instead.
    if (admission_largest_connection_limit() > k_default_host_connections && strncmp(url, "https://", 8) == 0)
        curl_easy_setopt(easy.get(), CURLOPT_PIPEWAIT, 1L);
    if (is_other_kind(conn->kind)) {
        configure_other_kind_answer(*conn, easy.get());
    } else if (conn->http.shape != reply_shape::full_streamed) {
        curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, on_response_body);
        curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &conn->http.resp);
    }

    CURLMcode added = curl_multi_add_handle(multi, easy.get());
    if (added != CURLM_OK) {
        // Never sent: answer now rather than leave the client waiting.
        snprintf(conn->http.error_text, sizeof conn->http.error_text, "%s", curl_multi_strerror(added));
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
    curl_easy_setopt(conn->http.easy, CURLOPT_PRIVATE, conn.get());
    conn_wait(std::move(conn));
}

}  // namespace

void leave_admission_queue(client_conn& conn) {
    admission_withdraw(&conn);
    conn_set_stage(conn, conn_stage::routing);
}

namespace {

// The chat waits for room at its host. The wait does not count in the
// transfer's time limits, which start when it begins; its latency is still
// measured from the request's arrival.
void wait_for_admission(conn_owner conn, int host, const char* url) {
    admission_wait(host, conn.get(), url, monotonic_us());
    conn_set_stage(*conn, conn_stage::waiting_for_host);
    if (debug_mode)
        fprintf(stderr, "[DEBUG] fd=%d waits for a connection to %s (%s, %d at most)\n", conn->fd, url,
                conn->provider->name, admission_connection_limit(host));
    if (conn->wants_wait_notice) send_wait_notice(*conn, wait_notice_frame(conn->provider->name));
    conn_wait(std::move(conn));
}

// Called after each libcurl call and after each batch of reports: the ended
// transfers have made their room by then, and a start's failure answers only
// its own client.
void start_admitted_transfers() {
    for (admitted_transfer next = admission_next(); next.conn != nullptr; next = admission_next()) {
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
            begin_transfer(std::move(conn), next.url);
        } catch (const std::bad_alloc&) {
        }
    }
}

}  // namespace

void start_transfer(conn_owner conn, const char* url) {
    if (const char* failure = engine_start()) {
        report_error_text(LOG_ERR, failure);
        snprintf(conn->http.error_text, sizeof conn->http.error_text, "%s", failure);
        return answer_failed_transfer(std::move(conn));
    }
    const int host = admission_host_of(url);
    if (!admission_enter(host, conn->fd)) return wait_for_admission(std::move(conn), host, url);
    begin_transfer(std::move(conn), url);
}

void abandon_transfer(client_conn& conn) {
    if (conn.http.easy == nullptr) return;
    // A stream whose last frame is queued was answered: its client leaving
    // before the transfer ended changes nothing in the ledger or the journal.
    if (conn.http.stream_end_noted) {
        long status = 0;
        curl_easy_getinfo(conn.http.easy, CURLINFO_RESPONSE_CODE, &status);
        settle_stream_of_leaving_client(conn, status);
    }
    forget_unwatchable(conn.http.easy);
    // A connection that no other transfer uses is closed rather than kept:
    // that ends the abandoned stream at the provider now. One that others
    // use is kept, and its queued reset flushed after the loop's batch.
    curl_easy_setopt(conn.http.easy, CURLOPT_FORBID_REUSE, 1L);
    curl_off_t connection = -1;
    curl_easy_getinfo(conn.http.easy, CURLINFO_CONN_ID, &connection);
    const curl_socket_t socket = socket_of_connection(connection);
    remove_transfer(conn, transfer_end::cut_short);
    if (socket != CURL_SOCKET_BAD) queue_reset_flush(socket);
}

void on_transfer_ready(int fd, uint32_t events) {
    transfer_socket_watch& watch = transfer_sockets[fd];
    if (!watch.in_set) return;  // a report collected before its socket was closed
    if (!watch.wanted) {
        // A socket libcurl let go of (a kept-alive connection the provider
        // closed or wrote to): libcurl learns of it when it next checks.
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        watch = {};
        return;
    }
    int running = 0;
    curl_multi_socket_action(multi, fd, curl_select_bits_for_events(events), &running);
    after_socket_action();
}

// Queued resets are due at once, like a 0 ms timeout of libcurl's.
int transfer_wait_timeout_ms() {
    if (resets_queued_count > 0) return 0;
    if (!curl_deadline.armed) return -1;
    if (curl_deadline.due_us == 0) return 0;
    return deadline_wait_ms(curl_deadline, monotonic_us());
}

void run_due_transfer_timeout() {
    if (resets_queued_count > 0) {
        flush_queued_resets();
        after_socket_action();
    }
    // Room made by clients torn down in the batch (abandoned transfers).
    start_admitted_transfers();
    if (!curl_deadline.armed) return;
    if (curl_deadline.due_us != 0 && !deadline_due(curl_deadline, monotonic_us())) return;
    curl_deadline.armed = false;
    int running = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    // libcurl calls its timer callback only when its earliest timeout moves,
    // so one it found not quite due yet would be lost: ask for it again.
    if (!curl_deadline.armed) {
        long timeout_ms = -1;
        curl_multi_timeout(multi, &timeout_ms);
        deadline_set(curl_deadline, timeout_ms, timeout_ms > 0 ? monotonic_us() : 0);
    }
    after_socket_action();
}
