// Accepting clients into connection records, and the one teardown.
#include "client/client_conn.h"

#include "base/daemon_state.h"
#include "base/epoll_tag.h"
#include "client/fd_tables.h"
#include "client/heap_trim.h"
#include "client/loop_state.h"
#include "client/peer_user.h"
#include "client/road_calls.h"
#include "answer/answer_stream.h"

#include <curl/curl.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int64_t k_accept_retry_ms = 1000;

void pause_accepting(accept_pause& pause, int listen_socket) {
    if (debug_mode) perror("[WARN] accept: not accepting until a descriptor frees up");
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_socket, nullptr);
    pause.listener = listen_socket;
    pause.retry_at_ms = monotonic_ms() + k_accept_retry_ms;
}

void resume_accepting(accept_pause& pause) {
    if (pause.listener < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = event_data(pause.listener, 0);
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, pause.listener, &ev);
    pause.listener = -1;
}

uint32_t next_generation(loop_state& loop) {
    if (++loop.last_generation == 0) ++loop.last_generation;  // 0 is reserved for untagged sockets
    return loop.last_generation;
}

}  // namespace

conn_owner conn_accept(loop_state& loop) {
    int fd = accept4(loop.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        // Waiting clients stay queued in the backlog until a descriptor frees up.
        if (errno == EMFILE || errno == ENFILE) pause_accepting(loop.accept, loop.listen_fd);
        return nullptr;
    }
    if (fd >= k_fd_table_size) {
        if (debug_mode) fputs("FD limit reached\n", stderr);
        close(fd);
        return nullptr;
    }

    ucred creds{};
    socklen_t creds_len = sizeof creds;
    bool have_creds = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &creds, &creds_len) == 0;
    if (!peer_allowed(creds.uid, have_creds)) {
        if (debug_mode)
            fprintf(stderr, "[WARN] Refused client fd=%d: peer uid %ld is not the daemon's user\n", fd,
                    have_creds ? static_cast<long>(creds.uid) : -1L);
        close(fd);
        return nullptr;
    }

    client_conn* conn = new (std::nothrow) client_conn{};
    if (conn == nullptr) {
        close(fd);
        return nullptr;
    }
    conn->loop = &loop;
    conn->fd = fd;
    conn->relay.fd = -1;
    conn->generation = next_generation(loop);
    conn->user = peer_user_name(loop.peers, creds.uid);
    if (debug_mode && conn->user) fprintf(stderr, "[DEBUG] Client fd=%d connected as user '%s'\n", fd, conn->user);
    loop.client_table[fd] = conn;
    heap_trim_client_opened(loop.heap);
    return conn_adopt(conn);
}

const char* conn_stage_name(conn_stage stage) {
    switch (stage) {
        case conn_stage::reading_request: return "reading the request";
        case conn_stage::routing: return "routing";
        case conn_stage::waiting_for_host: return "waiting for a connection";
        case conn_stage::transfer_running: return "transfer running";
        case conn_stage::streaming: return "streaming";
        case conn_stage::relaying: return "relaying";
        case conn_stage::answering: return "answering";
        case conn_stage::writing_reply: return "writing the reply";
        case conn_stage::waiting_to_retry: return "waiting to retry";
    }
    return "?";
}

const char* conn_close_reason_name(conn_close_reason why) {
    switch (why) {
        case conn_close_reason::unnamed: return "unnamed";
        case conn_close_reason::replied: return "replied";
        case conn_close_reason::client_gone: return "client gone";
        case conn_close_reason::refused: return "refused";
        case conn_close_reason::no_memory: return "no memory";
        case conn_close_reason::reply_lost: return "reply lost";
        case conn_close_reason::companion_gone: return "companion gone";
        case conn_close_reason::relay_timed_out: return "relay timed out";
        case conn_close_reason::shutting_down: return "shutting down";
    }
    return "?";
}

void conn_fault(const client_conn& conn, const char* what) noexcept {
    fprintf(stderr, "divavo: client record fd=%d (%s) %s\n", conn.fd, conn_stage_name(conn.stage), what);
    abort();
}

void conn_closer::operator()(client_conn* conn) const noexcept {
    if (debug_mode) {
        if (conn->close_why == conn_close_reason::unnamed)
            fprintf(stderr, "[DEBUG] Cleaning fd=%d\n", conn->fd);
        else
            fprintf(stderr, "[DEBUG] Cleaning fd=%d (%s)\n", conn->fd, conn_close_reason_name(conn->close_why));
    }

    // The road goes first: a transfer's handle points into the record's
    // buffers and header list, and must leave the multi before its cleanup.
    switch (conn->stage) {
        case conn_stage::waiting_for_host: leave_admission_queue(*conn); break;
        case conn_stage::transfer_running:
        case conn_stage::streaming: abandon_transfer(*conn); break;
        case conn_stage::relaying: relay_close(*conn); break;
        case conn_stage::waiting_to_retry: leave_retry_wait(*conn); break;
        case conn_stage::reading_request:
        case conn_stage::routing:
        case conn_stage::answering:
        case conn_stage::writing_reply: break;
    }
    if (conn->http.headers != nullptr) {
        curl_slist_free_all(conn->http.headers);
        conn->http.headers = nullptr;
    }
    if (conn->fd >= 0) {
        // Closing the only descriptor of the socket also ends its epoll
        // registration, so no EPOLL_CTL_DEL is needed.
        close(conn->fd);
        if (conn->fd < k_fd_table_size) conn->loop->client_table[conn->fd] = nullptr;
        conn->fd = -1;
    }
    assert(conn->http.easy == nullptr && conn->http.headers == nullptr && conn->relay.fd < 0 && !conn->relay.listed);
    // Each road's detach moves the record off its stages.
    assert(conn->stage != conn_stage::waiting_for_host && conn->stage != conn_stage::transfer_running &&
           conn->stage != conn_stage::streaming && conn->stage != conn_stage::relaying);
    // A streamed answer's last frame holds its whole text, so the reply
    // queue's size tells a large streamed answer too.
    uint64_t bytes_held = conn->out.cap > conn->http.resp.cap ? conn->out.cap : conn->http.resp.cap;
    if (conn->in.len > bytes_held) bytes_held = conn->in.len;
    // A stream that ended with an error frame held its text all the same.
    if (conn->http.stream != nullptr && conn->http.stream->body_len() > bytes_held)
        bytes_held = conn->http.stream->body_len();
    loop_state& loop = *conn->loop;
    delete conn;  // the owning members free the buffers and texts
    resume_accepting(loop.accept);  // a descriptor is free again
    heap_trim_client_closed(loop.heap, bytes_held);
}

bool conn_accept_paused(const loop_state& loop) { return loop.accept.listener >= 0; }

int conn_accept_retry_timeout_ms(const loop_state& loop, int64_t now_ms) {
    if (loop.accept.listener < 0) return -1;
    return loop.accept.retry_at_ms <= now_ms ? 0 : static_cast<int>(loop.accept.retry_at_ms - now_ms);
}

void conn_accept_retry_if_due(loop_state& loop, int64_t now_ms) {
    if (loop.accept.listener >= 0 && loop.accept.retry_at_ms <= now_ms) resume_accepting(loop.accept);
}
