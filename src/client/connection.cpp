// Accepting clients into connection records, and the one teardown.
#include "client/client_conn.h"

#include "base/daemon_state.h"
#include "base/epoll_tag.h"
#include "client/fd_tables.h"
#include "client/heap_trim.h"
#include "client/peer_user.h"
#include "answer/answer_stream.h"

#include <curl/curl.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <new>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

uint32_t last_generation = 0;

constexpr int64_t k_accept_retry_ms = 1000;
int paused_listener = -1;   // the listener taken out of the epoll set, or -1 while accepting
int64_t accept_retry_at_ms = 0;

void pause_accepting(int listen_socket) {
    if (debug_mode) perror("[WARN] accept: not accepting until a descriptor frees up");
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_socket, nullptr);
    paused_listener = listen_socket;
    accept_retry_at_ms = monotonic_ms() + k_accept_retry_ms;
}

void resume_accepting() {
    if (paused_listener < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = event_data(paused_listener, 0);
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, paused_listener, &ev);
    paused_listener = -1;
}

uint32_t next_generation() {
    if (++last_generation == 0) ++last_generation;  // 0 is reserved for untagged sockets
    return last_generation;
}

}  // namespace

conn_owner conn_accept(int listen_socket) {
    int fd = accept4(listen_socket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        // Waiting clients stay queued in the backlog until a descriptor frees up.
        if (errno == EMFILE || errno == ENFILE) pause_accepting(listen_socket);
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
    conn->fd = fd;
    conn->relay.fd = -1;
    conn->generation = next_generation();
    conn->user = peer_user_name(creds.uid);
    if (debug_mode && conn->user) fprintf(stderr, "[DEBUG] Client fd=%d connected as user '%s'\n", fd, conn->user);
    client_table[fd] = conn;
    heap_trim_client_opened();
    return conn_owner(conn);
}

void conn_closer::operator()(client_conn* conn) const noexcept {
    if (debug_mode) fprintf(stderr, "[DEBUG] Cleaning fd=%d\n", conn->fd);

    // The road goes first: a transfer's handle points into the record's
    // buffers and header list, and must leave the multi before its cleanup.
    if (conn->detach_road != nullptr) conn->detach_road(*conn);
    if (conn->http.headers != nullptr) {
        curl_slist_free_all(conn->http.headers);
        conn->http.headers = nullptr;
    }
    if (conn->fd >= 0) {
        // Closing the only descriptor of the socket also ends its epoll
        // registration, so no EPOLL_CTL_DEL is needed.
        close(conn->fd);
        if (conn->fd < k_fd_table_size) client_table[conn->fd] = nullptr;
        conn->fd = -1;
    }
    assert(conn->http.easy == nullptr && conn->http.headers == nullptr && conn->relay.fd < 0 && !conn->relay.listed);
    // A streamed answer's last frame holds its whole text, so the reply
    // queue's size tells a large streamed answer too.
    uint64_t bytes_held = conn->out.cap > conn->http.resp.cap ? conn->out.cap : conn->http.resp.cap;
    if (conn->in.len > bytes_held) bytes_held = conn->in.len;
    // A stream that ended with an error frame held its text all the same.
    if (conn->http.stream != nullptr && conn->http.stream->body_len() > bytes_held)
        bytes_held = conn->http.stream->body_len();
    delete conn;  // the owning members free the buffers and texts
    resume_accepting();  // a descriptor is free again
    heap_trim_client_closed(bytes_held);
}

bool conn_accept_paused() { return paused_listener >= 0; }

int conn_accept_retry_timeout_ms(int64_t now_ms) {
    if (paused_listener < 0) return -1;
    return accept_retry_at_ms <= now_ms ? 0 : static_cast<int>(accept_retry_at_ms - now_ms);
}

void conn_accept_retry_if_due(int64_t now_ms) {
    if (paused_listener >= 0 && accept_retry_at_ms <= now_ms) resume_accepting();
}
