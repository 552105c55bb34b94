// Dispatch of readiness reports to connection records.
#include "base/daemon_state.h"
#include "base/epoll_tag.h"
#include "base/frame_codec.h"
#include "client/client_conn.h"
#include "client/loop_state.h"
#include "daemon/event_loop.h"

#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <memory>
#include <utility>

namespace {

TEST(EventDispatch, StaleReportForAReusedDescriptorNeverReachesTheNewRecord) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    epoll_fd = epoll_create1(0);
    auto loop = std::make_unique<loop_state>();
    client_conn* fresh = new client_conn{};
    fresh->loop = loop.get();
    fresh->fd = sv[0];
    fresh->relay.fd = -1;
    fresh->generation = 9;
    loop->client_table[sv[0]] = fresh;

    // A hang-up reported for the record that had this number before (generation 8).
    dispatch_report(*loop, event_data(sv[0], 8), EPOLLHUP);
    EXPECT_EQ(loop->client_table[sv[0]], fresh);

    dispatch_report(*loop, event_data(sv[0], 9), EPOLLHUP);
    EXPECT_EQ(loop->client_table[sv[0]], nullptr);
    close(sv[1]);
    close(epoll_fd);
}

// Two owners would close the record twice: the second adoption aborts in
// every build, while a record handed back to the tables may be adopted again.
TEST(ConnOwner, AdoptingARecordAnOwnerHoldsAborts) {
    client_conn conn{};
    conn.fd = -1;
    conn.relay.fd = -1;
    conn_owner first = conn_adopt(&conn);
    EXPECT_DEATH((void)conn_adopt(&conn), "adopted while already owned");
    conn_wait(std::move(first));
    conn_owner again = conn_adopt(&conn);
    EXPECT_TRUE(again);
    EXPECT_EQ(again.release(), &conn);  // never closed: it lives on the stack
}

}  // namespace
