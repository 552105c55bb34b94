#include "transfer/multiplexer.h"

#include "client/client_conn.h"
#include "client/epoll_tag.h"
#include "client/fd_tables.h"
#include "daemon/daemon_state.h"
#include "provider/catalogue.h"
#include "transfer/completion.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <syslog.h>
#include <unistd.h>

CURLM* multi = nullptr;
CURLSH* share = nullptr;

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

void timer_spec_for_timeout(long timeout_ms, itimerspec& expiry) {
    expiry = itimerspec{};
    if (timeout_ms < 0) return;
    expiry.it_value.tv_sec = timeout_ms / 1000;
    expiry.it_value.tv_nsec = (timeout_ms % 1000) * 1000000L;
    // An all-zero expiry disarms a timerfd, so "now" is the smallest nonzero one.
    if (timeout_ms == 0) expiry.it_value.tv_nsec = 1;
}

namespace {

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

void fail_unwatchable_transfers() {
    while (unwatchable_count > 0) {
        CURL* easy = unwatchable[--unwatchable_count];
        client_conn* conn = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &conn);
        if (conn == nullptr || conn->easy != easy) continue;
        curl_multi_remove_handle(multi, easy);
        curl_easy_cleanup(easy);
        conn->easy = nullptr;
        snprintf(conn->error_text, sizeof conn->error_text, "%s", "No descriptor free for the transfer");
        answer_failed_transfer(conn);
    }
}

int on_transfer_socket(CURL* easy, curl_socket_t socket, int action, void*, void*) {
    if (static_cast<unsigned>(socket) >= static_cast<unsigned>(k_fd_table_size)) {
        if (action == CURL_POLL_REMOVE) return 0;
        if (debug_mode) fprintf(stderr, "[WARN] curl socket %d out of range\n", socket);
        remember_unwatchable(easy);
        return 0;
    }
    if (action == CURL_POLL_REMOVE) {
        transfer_socket_mark[socket] = 0;
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, socket, nullptr);
        return 0;
    }
    transfer_socket_mark[socket] = 1;
    epoll_event ev{};
    ev.events = epoll_events_for_poll_action(action);
    ev.data.u64 = event_data(socket, 0);
    if (epoll_ctl(epoll_fd, EPOLL_CTL_MOD, socket, &ev) != 0 && errno == ENOENT)
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, socket, &ev);
    return 0;
}

// libcurl's connection sockets are made here, so that one past the tables is
// refused before any byte is sent and the transfer fails at once.
curl_socket_t open_transfer_socket(void*, curlsocktype, curl_sockaddr* address) {
    int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    if (fd >= k_fd_table_size) {
        if (debug_mode) fprintf(stderr, "[WARN] Refused transfer socket %d: past the descriptor tables\n", fd);
        close(fd);
        return CURL_SOCKET_BAD;
    }
    return fd;
}

int on_transfer_timer(CURLM*, long timeout_ms, void*) {
    itimerspec expiry;
    timer_spec_for_timeout(timeout_ms, expiry);
    timerfd_settime(timer_fd, 0, &expiry, nullptr);
    return 0;
}

}  // namespace

int transfer_init() {
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
        report_error_text(LOG_ERR, "Failed to initialize libcurl");
        return -1;
    }
    share = curl_share_init();
    if (share == nullptr) {
        report_error_text(LOG_ERR, "Failed to initialize share handle");
        curl_global_cleanup();
        return -1;
    }
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    multi = curl_multi_init();
    if (multi == nullptr) {
        report_error_text(LOG_ERR, "Failed to initialize libcurl multi handle");
        curl_share_cleanup(share);
        share = nullptr;
        curl_global_cleanup();
        return -1;
    }
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, on_transfer_socket);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, on_transfer_timer);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 50L);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 5L);
    return 0;
}

void transfer_cleanup() {
    curl_multi_cleanup(multi);
    multi = nullptr;
    curl_share_cleanup(share);
    share = nullptr;
    curl_global_cleanup();
}

void configure_transfer_sockets(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_transfer_socket);
}

namespace {

// Has libcurl flush the connections of the provider's running transfers.
// libcurl queues an abandoned HTTP/2 stream's reset in its connection's
// output buffer and writes that buffer only on the connection's next send.
// Pausing and resuming a transfer's receiving makes its connection send at
// once (a window update for that stream, with the queued reset before it).
// Only HTTPS providers are spoken to in HTTP/2.
void flush_connections_of(const client_conn* leaving) {
    const char* url = leaving->provider ? leaving->provider->chat_url : nullptr;
    if (url == nullptr || strncmp(url, "https://", 8) != 0) return;
    for (client_conn* other : client_table) {
        if (other == nullptr || other == leaving || other->easy == nullptr) continue;
        if (other->provider != leaving->provider) continue;
        curl_easy_pause(other->easy, CURLPAUSE_RECV);
        curl_easy_pause(other->easy, CURLPAUSE_CONT);
    }
}

}  // namespace

void abandon_transfer(client_conn* conn) {
    CURL* easy = conn->easy;
    if (easy == nullptr) return;
    conn->easy = nullptr;
    forget_unwatchable(easy);
    // A connection that no other transfer uses is closed rather than kept:
    // that ends the abandoned stream at the provider now, not at the
    // connection's next use.
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    flush_connections_of(conn);
}

void kick_transfers() {
    int running = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    fail_unwatchable_transfers();
    drain_completed_transfers();
}

void on_timer_ready() {
    uint64_t expirations = 0;
    if (read(timer_fd, &expirations, sizeof expirations) != sizeof expirations) return;
    kick_transfers();
}

void on_transfer_ready(int fd, uint32_t events) {
    int running = 0;
    curl_multi_socket_action(multi, fd, curl_select_bits_for_events(events), &running);
    fail_unwatchable_transfers();
    drain_completed_transfers();
}
