#include "transfer/multiplexer.h"

#include "client/client_conn.h"
#include "daemon/daemon_state.h"
#include "transfer/completion.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <sys/epoll.h>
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

int on_transfer_socket(CURL*, curl_socket_t socket, int action, void*, void*) {
    if (static_cast<unsigned>(socket) >= static_cast<unsigned>(k_fd_table_size)) {
        if (debug_mode) fprintf(stderr, "[WARN] curl socket %d out of range\n", socket);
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

void kick_transfers() {
    int running = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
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
    drain_completed_transfers();
}
