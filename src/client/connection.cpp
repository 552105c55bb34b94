// Accepting clients into connection records, and the one teardown.
#include "client/client_conn.h"

#include "daemon/daemon_state.h"
#include "relay/relay.h"
#include "transfer/multiplexer.h"

#include <curl/curl.h>
#include <json-c/json.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pwd.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

client_conn* client_table[k_fd_table_size];
client_conn* relay_table[k_fd_table_size];
unsigned char transfer_socket_mark[k_fd_table_size];

namespace {

uint32_t last_generation = 0;

constexpr int64_t k_accept_retry_ms = 1000;
bool accept_paused = false;
int64_t accept_retry_at_ms = 0;

void pause_accepting(int listen_socket) {
    if (debug_mode) perror("[WARN] accept: not accepting until a descriptor frees up");
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_socket, nullptr);
    accept_paused = true;
    accept_retry_at_ms = monotonic_ms() + k_accept_retry_ms;
}

void resume_accepting() {
    if (!accept_paused) return;
    accept_paused = false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = event_data(listen_fd, 0);
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &ev);
}

uint32_t next_generation() {
    if (++last_generation == 0) ++last_generation;  // 0 is reserved for untagged sockets
    return last_generation;
}

// Only the daemon's own user (and root) may use it: the socket is 0600, but a
// descriptor passed on or a widened mode must not let another user spend the
// owner's keys and quota.
bool peer_allowed(uid_t peer_uid, bool have_creds) {
    static const uid_t own_uid = geteuid();
    return have_creds && (peer_uid == own_uid || peer_uid == 0);
}

}  // namespace

void conn_accept(int listen_socket) {
    int fd = accept4(listen_socket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        // Waiting clients stay queued in the backlog until a descriptor frees up.
        if (errno == EMFILE || errno == ENFILE) pause_accepting(listen_socket);
        return;
    }
    if (fd >= k_fd_table_size) {
        if (debug_mode) fputs("FD limit reached\n", stderr);
        close(fd);
        return;
    }

    ucred creds{};
    socklen_t creds_len = sizeof creds;
    bool have_creds = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &creds, &creds_len) == 0;
    long peer_uid = have_creds ? static_cast<long>(creds.uid) : -1;
    if (!peer_allowed(creds.uid, have_creds)) {
        if (debug_mode) fprintf(stderr, "[WARN] Refused client fd=%d: peer uid %ld is not the daemon's user\n", fd, peer_uid);
        close(fd);
        return;
    }

    client_conn* conn = new (std::nothrow) client_conn{};
    if (conn == nullptr) {
        close(fd);
        return;
    }
    conn->fd = fd;
    conn->relay_fd = -1;
    conn->generation = next_generation();

    if (passwd* entry = getpwuid(static_cast<uid_t>(peer_uid)); entry != nullptr && entry->pw_name != nullptr) {
        conn->user = strdup(entry->pw_name);
        if (debug_mode && conn->user) fprintf(stderr, "[DEBUG] Client fd=%d connected as user '%s'\n", fd, conn->user);
    }
    client_table[fd] = conn;

    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = event_data(fd, conn->generation);
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
}

void conn_close(client_conn* conn) {
    if (conn == nullptr) return;
    if (debug_mode) fprintf(stderr, "[DEBUG] Cleaning fd=%d\n", conn->fd);

    // The transfer goes first: libcurl points into the record's buffers.
    abandon_transfer(conn);
    if (conn->headers != nullptr) {
        curl_slist_free_all(conn->headers);
        conn->headers = nullptr;
    }
    if (conn->relay_fd >= 0) relay_close(conn);
    free(conn->relay_out);
    free(conn->relay_in);
    if (conn->fd >= 0) {
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, conn->fd, nullptr);
        close(conn->fd);
        if (conn->fd < k_fd_table_size) client_table[conn->fd] = nullptr;
    }
    free(conn->in_buf);
    free(conn->out_buf);
    free(conn->api_key);
    free(conn->provider_name);
    free(conn->body);
    free(conn->resp.data);
    free(conn->resp_headers.resp_token);
    free(conn->user);
    free(conn->journal_response);
    if (conn->usage_json != nullptr) json_object_put(conn->usage_json);
    delete conn;
    resume_accepting();  // a descriptor is free again
}

bool conn_accept_paused() { return accept_paused; }

int conn_accept_retry_timeout_ms(int64_t now_ms) {
    if (!accept_paused) return -1;
    return accept_retry_at_ms <= now_ms ? 0 : static_cast<int>(accept_retry_at_ms - now_ms);
}

void conn_accept_retry_if_due(int64_t now_ms) {
    if (accept_paused && accept_retry_at_ms <= now_ms) resume_accepting();
}
