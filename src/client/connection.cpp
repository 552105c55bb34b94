// Accepting clients into connection records, and the one teardown.
#include "client/client_conn.h"

#include "daemon/daemon_state.h"
#include "transfer/multiplexer.h"

#include <curl/curl.h>
#include <json-c/json.h>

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
    if (fd < 0) return;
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
    if (conn->relay_fd >= 0) {
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, conn->relay_fd, nullptr);
        if (conn->relay_fd < k_fd_table_size) relay_table[conn->relay_fd] = nullptr;
        close(conn->relay_fd);
        conn->relay_fd = -1;
    }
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
    free(conn->request_id);
    free(conn->user);
    free(conn->model);
    free(conn->prompt);
    free(conn->journal_response);
    if (conn->usage_json != nullptr) json_object_put(conn->usage_json);
    delete conn;
}
