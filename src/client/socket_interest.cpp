#include "client/socket_interest.h"

#include "base/daemon_state.h"
#include "base/epoll_tag.h"
#include "client/client_conn.h"
#include "client/loop_state.h"

#include <sys/epoll.h>

void conn_set_interest(client_conn* conn, uint32_t events) {
    if (conn->registered && conn->interest == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = event_data(conn->fd, conn->generation);
    if (epoll_ctl(epoll_fd, conn->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, conn->fd, &ev) != 0) return;
    conn->registered = true;
    conn->interest = events;
}

void conn_watch_after_batch(client_conn* conn) {
    watch_notes& noted = conn->loop->noted;
    if (noted.count == watch_notes::k_capacity) return conn_set_interest(conn, 0);
    noted.records[noted.count++] = {conn->fd, conn->generation};
}

void conn_watch_noted(loop_state& loop) {
    watch_notes& noted = loop.noted;
    for (int i = 0; i < noted.count; ++i) {
        client_conn* conn = loop.client_table[noted.records[i].fd];
        if (conn == nullptr || conn->generation != noted.records[i].generation) continue;  // answered and gone
        // Still watched for the rest of its frame (no further report can come
        // for it in the batch just handled), or not watched at all. A reply
        // waiting to be written has registered for more than input.
        if (conn->registered && conn->interest != EPOLLIN) continue;
        conn_set_interest(conn, 0);
    }
    noted.count = 0;
}
