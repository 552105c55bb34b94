#include "client/socket_interest.h"

#include "client/client_conn.h"
#include "client/epoll_tag.h"
#include "daemon/daemon_state.h"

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
