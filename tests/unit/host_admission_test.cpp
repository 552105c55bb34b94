// Which transfers may start: the room per host and in all, the queue's
// order, and which addresses bypass a proxy. The admission state is the
// process's own, so each test uses hosts and client descriptors of its own.
#include "client/client_conn.h"
#include "transfer/host_admission.h"
#include "transfer/transfer_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Enters transfers for descriptors first_fd, first_fd + 1, ... while the host
// has room (at most `up_to`): how many entered.
int enter_while_room(int host, int first_fd, int up_to) {
    int entered = 0;
    while (entered < up_to && admission_enter(host, first_fd + entered)) ++entered;
    return entered;
}

void leave_all(int first_fd, int count) {
    for (int i = 0; i < count; ++i) admission_leave(first_fd + i, answer_protocol::unknown);
}

TEST(HostAdmission, HostsAreSchemeHostAndPort) {
    const int llamacpp = admission_host_of("http://127.0.0.1:8080/v1/chat/completions");
    EXPECT_EQ(admission_host_of("http://127.0.0.1:8080/v1/models"), llamacpp);
    EXPECT_EQ(admission_host_of("HTTP://127.0.0.1:8080/other"), llamacpp);
    EXPECT_NE(admission_host_of("http://127.0.0.1:8000/v1/chat/completions"), llamacpp);
    EXPECT_NE(admission_host_of("https://127.0.0.1:8080/v1/chat/completions"), llamacpp);
    EXPECT_EQ(admission_host_of("https://Api.Example.test/v1"), admission_host_of("https://api.example.test:443/x"));
    EXPECT_EQ(admission_host_of("http://[::1]/a"), admission_host_of("http://[::1]:80/b"));
    EXPECT_EQ(admission_connection_limit(llamacpp), k_default_host_connections);
}

TEST(HostAdmission, OneTransferPerConnectionOverHttp1) {
    const int host = admission_host_of("http://127.0.0.1:7001/v1/chat/completions");
    ASSERT_EQ(enter_while_room(host, 100, 20), 5);
    // A place given back is taken again; one given back twice frees nothing more.
    admission_leave(100, answer_protocol::http1);
    admission_leave(100, answer_protocol::http1);
    EXPECT_TRUE(admission_enter(host, 200));
    EXPECT_FALSE(admission_enter(host, 201));
    leave_all(101, 4);
    admission_leave(200, answer_protocol::unknown);
}

TEST(HostAdmission, WaitersStartFirstComeFirstServed) {
    const int host = admission_host_of("http://127.0.0.1:7002/v1/chat/completions");
    ASSERT_EQ(enter_while_room(host, 110, 5), 5);
    std::vector<client_conn> waiting(3);
    for (int i = 0; i < 3; ++i) {
        waiting[i].fd = 120 + i;
        admission_wait(host, &waiting[i], "http://127.0.0.1:7002/v1/chat/completions");
    }
    EXPECT_EQ(admission_next().conn, nullptr) << "started without room";
    admission_withdraw(&waiting[0]);  // its client hung up
    admission_leave(110, answer_protocol::unknown);
    // Room for one, and someone waits: a newcomer queues behind.
    EXPECT_FALSE(admission_enter(host, 130));
    admitted_transfer next = admission_next();
    EXPECT_EQ(next.conn, &waiting[1]);
    EXPECT_EQ(admission_next().conn, nullptr);
    admission_leave(111, answer_protocol::unknown);
    EXPECT_EQ(admission_next().conn, &waiting[2]);
    EXPECT_EQ(admission_waiting(), 0);
    leave_all(112, 3);
    leave_all(121, 2);
}

TEST(HostAdmission, Http2HostsTakeStreamsUntilTheyAnswerInHttp1) {
    const int host = admission_host_of("https://h2.example.test/v1/chat/completions");
    const int streams = k_default_host_connections * k_streams_per_connection;
    ASSERT_EQ(enter_while_room(host, 300, streams + 1), streams);
    leave_all(300, streams - 5);
    // An answer in HTTP/1.1: each transfer holds a connection from now on,
    // so the 4 still running leave room for one.
    admission_leave(streams + 299, answer_protocol::http1);
    EXPECT_TRUE(admission_enter(host, 299));
    EXPECT_FALSE(admission_enter(host, 298));
    leave_all(streams - 5 + 300, 4);
    admission_leave(299, answer_protocol::unknown);
    EXPECT_EQ(enter_while_room(host, 300, 10), 5);
    leave_all(300, 5);
}

TEST(HostAdmission, ConnectionsInAllStayWithinTheTotal) {
    // Ten busy HTTP/1.1 hosts hold the 50 connections: an eleventh host waits,
    // while an HTTP/2 host with its connections open still takes streams.
    const int h2 = admission_host_of("https://total.example.test/v1");
    ASSERT_EQ(enter_while_room(h2, 900, 5), 5);
    std::vector<int> hosts;
    int fd = 600;
    for (int i = 0; i < 9; ++i) {
        hosts.push_back(admission_host_of(("http://127.0.0.1:" + std::to_string(7100 + i) + "/").c_str()));
        ASSERT_EQ(enter_while_room(hosts.back(), fd, 5), 5) << i;
        fd += 5;
    }
    const int eleventh = admission_host_of("http://127.0.0.1:7200/");
    EXPECT_FALSE(admission_enter(eleventh, 700));
    EXPECT_TRUE(admission_enter(h2, 905));
    // A connection given back anywhere makes room for it.
    admission_leave(600, answer_protocol::http1);
    EXPECT_TRUE(admission_enter(eleventh, 700));
    leave_all(601, fd - 601);
    leave_all(900, 6);
    admission_leave(700, answer_protocol::unknown);
}

TEST(HostAdmission, ARowsOwnLimitStandsBesideTheSharedTotal) {
    const int host = admission_host_of("http://127.0.0.1:7003/v1/chat/completions");
    const int in_all_before = admission_connections_in_all();
    admission_set_connection_limit(host, 80);
    EXPECT_EQ(admission_connections_in_all(), in_all_before + 80) << "libcurl's total must make room for it";
    EXPECT_GE(admission_largest_connection_limit(), 80) << "and its host limit";
    // Ten default hosts take the 50 shared connections; the row still gets its 80.
    int fd = 600;
    std::vector<int> hosts;
    for (int i = 0; i < 10; ++i) {
        hosts.push_back(admission_host_of(("http://127.0.0.1:" + std::to_string(7300 + i) + "/").c_str()));
        ASSERT_EQ(enter_while_room(hosts.back(), fd, 5), 5) << i;
        fd += 5;
    }
    EXPECT_FALSE(admission_enter(admission_host_of("http://127.0.0.1:7399/"), 700));
    EXPECT_EQ(enter_while_room(host, 400, 100), 80);
    leave_all(400, 80);
    leave_all(600, 50);
}

TEST(ProxyBypass, LoopbackAddressesAreThisMachine) {
    struct Case {
        const char* url;
        bool loopback;
    };
    for (const Case& c : {Case{"http://127.0.0.1:11434/v1/chat/completions", true},
                          Case{"http://127.1.2.3/x", true},
                          Case{"http://localhost:8080/v1", true},
                          Case{"https://LOCALHOST/v1", true},
                          Case{"http://[::1]:8080/v1", true},
                          Case{"http://[::ffff:127.0.0.1]:8080/v1", true},
                          Case{"http://192.168.1.5:8080/v1", false},
                          Case{"https://api.openai.com/v1/chat/completions", false},
                          Case{"http://localhost.example.com/v1", false},
                          Case{"http://128.0.0.1/v1", false}}) {
        EXPECT_EQ(is_loopback_url(c.url), c.loopback) << c.url;
    }
}

}  // namespace
