#include "daemon/event_loop.h"

#include "base/daemon_state.h"
#include "base/epoll_tag.h"
#include "client/client_conn.h"
#include "client/fd_tables.h"
#include "client/heap_trim.h"
#include "client/loop_state.h"
#include "client/socket_interest.h"
#include "daemon/routing.h"
#include "daemon/stop_signal.h"
#include "relay/relay.h"
#include "relay/relay_deadlines.h"
#include "engine/multiplexer.h"
#include "usage/usage.h"

#include <cerrno>
#include <sys/epoll.h>
#include <syslog.h>
#include <utility>

transfer_engine daemon_engine;

namespace {

constexpr int k_event_batch = 1024;

// The earlier of two timeouts in the epoll_wait sense (-1: none).
int earlier(int a_ms, int b_ms) {
    if (a_ms < 0) return b_ms;
    if (b_ms < 0) return a_ms;
    return a_ms < b_ms ? a_ms : b_ms;
}

// Relay deadlines, the paused listener's retry, the heap's trim and libcurl's
// timeout are kept by the wait's timeout; with none of them, the loop waits
// without a time limit.
bool timeouts_pending(const loop_state& loop) {
    return relay_deadline_pending(loop.relay_deadlines) || conn_accept_paused(loop) || heap_trim_pending(loop.heap) ||
           retry::retry_wait_pending(loop.retry_waits);
}

int next_wait_timeout_ms(const loop_state& loop) {
    int wait_ms = transfer_wait_timeout_ms(daemon_engine);
    if (wait_ms == 0 || !timeouts_pending(loop)) return wait_ms;
    const int64_t now_ms = monotonic_ms();
    wait_ms = earlier(wait_ms, retry::retry_wait_timeout_ms(loop.retry_waits, now_ms));
    return earlier(earlier(wait_ms, heap_trim_wait_timeout_ms(loop.heap, now_ms)),
                   earlier(relay_wait_timeout_ms(loop.relay_deadlines, now_ms),
                           conn_accept_retry_timeout_ms(loop, now_ms)));
}

// After each batch, so that a 0 ms timeout libcurl asked for while it was
// handled runs now, without another wait.
void run_due_timeouts(loop_state& loop) {
    run_due_transfer_timeout(daemon_engine);
    if (!timeouts_pending(loop)) return;
    const int64_t now_ms = monotonic_ms();
    relay_expire_overdue(loop, now_ms);
    conn_accept_retry_if_due(loop, now_ms);
    heap_trim_if_due(loop.heap, now_ms);
    // Chats whose wait for another attempt is over.
    while (client_conn* waiting = retry::retry_wait_take_due(loop.retry_waits, now_ms)) {
        conn_owner conn = conn_adopt(waiting);
        conn_set_stage(*conn, conn_stage::routing);
        start_next_attempt(std::move(conn));
    }
}

}  // namespace

void on_client_readable(conn_owner conn) {
    switch (conn_read_request(*conn)) {
        case frame_status::waiting: return conn_wait(std::move(conn));
        case frame_status::complete: return route_request(std::move(conn));
        case frame_status::ended: return conn_close(std::move(conn), conn_close_reason::client_gone);
    }
}

void dispatch_report(loop_state& loop, uint64_t data, uint32_t events) {
    const int fd = event_fd(data);
    const uint32_t generation = event_generation(data);

    if (fd == loop.listen_fd) {
        if (stop_signal_requested()) return;
        // A client usually writes its frame right after connecting: reading it
        // now spares a registration and a wait. The reader registers the
        // socket itself when it has to wait for more.
        if (conn_owner conn = conn_accept(loop)) on_client_readable(std::move(conn));
        return;
    }
    if (fd == stop_signal_wake_fd()) return;  // only wakes the wait; the flag says the rest
    if (fd == usage_watch_descriptor()) return usage_on_directory_change();
    if (fd < 0 || fd >= k_fd_table_size) return;
    // libcurl's sockets are registered untagged; clients and relays never are.
    if (generation == 0) return on_transfer_ready(daemon_engine, fd, events);
    // A report tagged with another generation belongs to a record torn down
    // earlier in this batch whose descriptor number has been reused.
    if (client_conn* conn = loop.relay_table[fd]; conn != nullptr) {
        if (conn->generation == generation) relay_on_event(conn_adopt(conn), events);
        return;
    }
    client_conn* waiting = loop.client_table[fd];
    if (waiting == nullptr || waiting->generation != generation) return;
    conn_owner conn = conn_adopt(waiting);
    if (events & EPOLLOUT) return conn_flush(std::move(conn));
    if (events & EPOLLIN) return on_client_readable(std::move(conn));
    if (events & (EPOLLERR | EPOLLHUP)) return conn_close(std::move(conn), conn_close_reason::client_gone);
    conn_wait(std::move(conn));
}

void run_event_loop(loop_state& loop) {
    epoll_event event_buffer[k_event_batch];
    for (;;) {
        if (stop_signal_requested()) return;
        const int n = epoll_wait(epoll_fd, event_buffer, k_event_batch, next_wait_timeout_ms(loop));
        if (n < 0) {
            if (errno == EINTR) continue;
            report_errno("epoll_wait/kevent", LOG_ERR);
            return;
        }
        for (int i = 0; i < n; ++i) dispatch_report(loop, event_buffer[i].data.u64, event_buffer[i].events);
        run_due_timeouts(loop);
        conn_watch_noted(loop);
    }
}
