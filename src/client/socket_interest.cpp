#include "client/socket_interest.h"

#include "base/daemon_state.h"
#include "base/epoll_tag.h"
#include "client/client_conn.h"
#include "client/fd_tables.h"

#include <sys/epoll.h>

namespace {

struct noted_record {
    int fd;
    uint32_t generation;  // tells the noted record from a later one on the same descriptor
};

// A batch completes at most a few frames per report; a full list simply
// watches at once.
constexpr int k_noted_capacity = 2 * k_fd_table_size;
noted_record noted[k_noted_capacity];
int noted_count = 0;

}  // namespace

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
    if (noted_count == k_noted_capacity) return conn_set_interest(conn, 0);
    noted[noted_count++] = {conn->fd, conn->generation};
}

void conn_watch_noted() {
    for (int i = 0; i < noted_count; ++i) {
        client_conn* conn = client_table[noted[i].fd];
        if (conn == nullptr || conn->generation != noted[i].generation) continue;  // answered and gone
        // Still watched for the rest of its frame (no further report can come
        // for it in the batch just handled), or not watched at all. A reply
        // waiting to be written has registered for more than input.
        if (conn->registered && conn->interest != EPOLLIN) continue;
        conn_set_interest(conn, 0);
    }
    noted_count = 0;
}
