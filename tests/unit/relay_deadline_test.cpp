// The relay time limit: the deadline list and what happens at a deadline.
#include "base/daemon_state.h"
#include "base/epoll_tag.h"
#include "base/frame_codec.h"
#include "client/client_conn.h"
#include "client/loop_state.h"
#include "relay/relay.h"
#include "relay/relay_deadlines.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

TEST(RelayDeadlines, OldestRelayGivesTheWaitTimeoutAndIsDueFirst) {
    relay_deadline_list list;
    client_conn a{}, b{}, c{};
    EXPECT_EQ(relay_wait_timeout_ms(list, 0), -1);
    EXPECT_FALSE(relay_deadline_pending(list));

    relay_deadline_start(list, &a, 1000);
    relay_deadline_start(list, &b, 1100);
    relay_deadline_start(list, &c, 1200);
    EXPECT_TRUE(relay_deadline_pending(list));
    EXPECT_EQ(relay_wait_timeout_ms(list, 1000), k_relay_time_limit_ms);
    EXPECT_EQ(relay_wait_timeout_ms(list, 1050), k_relay_time_limit_ms - 50);
    EXPECT_EQ(relay_overdue(list, 1000 + k_relay_time_limit_ms - 1), nullptr);
    EXPECT_EQ(relay_overdue(list, 1000 + k_relay_time_limit_ms), &a);
    EXPECT_EQ(relay_wait_timeout_ms(list, 1000 + k_relay_time_limit_ms + 5), 0) << "an overdue relay: no wait";

    // Finishing in the middle or at either end keeps the order of the rest.
    relay_deadline_stop(list, &b);
    relay_deadline_stop(list, &b);  // a second stop changes nothing
    relay_deadline_stop(list, &a);
    EXPECT_EQ(relay_wait_timeout_ms(list, 1300), k_relay_time_limit_ms - 100);
    EXPECT_EQ(relay_overdue(list, 1100 + k_relay_time_limit_ms), nullptr);
    EXPECT_EQ(relay_overdue(list, 1200 + k_relay_time_limit_ms), &c);
    relay_deadline_start(list, &a, 1300);
    relay_deadline_stop(list, &c);
    EXPECT_EQ(relay_overdue(list, 1300 + k_relay_time_limit_ms), &a);
    relay_deadline_stop(list, &a);
    EXPECT_FALSE(relay_deadline_pending(list));
    EXPECT_EQ(relay_wait_timeout_ms(list, 0), -1);
}

// At the deadline the relay socket and the client are both closed without a
// reply; a relay short of it is left alone.
TEST(RelayDeadlines, OverdueRelayClosesRelayAndClientWithoutReply) {
    int client_pair[2], companion_pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, client_pair), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, companion_pair), 0);
    epoll_fd = epoll_create1(0);
    auto loop = std::make_unique<loop_state>();
    client_conn* conn = new client_conn{};
    conn->loop = loop.get();
    conn->fd = client_pair[0];
    conn->relay.fd = companion_pair[0];
    conn->relay.state = relay_state::receiving;
    conn->relay.daemon = "riradud";
    conn->stage = conn_stage::relaying;
    conn->generation = 1;
    loop->client_table[conn->fd] = conn;
    loop->relay_table[conn->relay.fd] = conn;
    relay_deadline_start(loop->relay_deadlines, conn, 0);

    char byte;
    relay_expire_overdue(*loop, k_relay_time_limit_ms - 1);
    EXPECT_EQ(read(client_pair[1], &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN) << "closed before the deadline";

    relay_expire_overdue(*loop, k_relay_time_limit_ms);
    EXPECT_EQ(read(client_pair[1], &byte, 1), 0) << "the client must be closed without a reply";
    EXPECT_EQ(read(companion_pair[1], &byte, 1), 0) << "the relay socket must be closed";
    EXPECT_EQ(loop->client_table[client_pair[0]], nullptr);
    EXPECT_EQ(loop->relay_table[companion_pair[0]], nullptr);
    EXPECT_FALSE(relay_deadline_pending(loop->relay_deadlines));
    close(client_pair[1]);
    close(companion_pair[1]);
    close(epoll_fd);
}

}  // namespace
