// The reply writer on a real socket pair: back-pressure, whole frames, and
// replies that cannot be framed.
#include "base/daemon_state.h"
#include "base/epoll_tag.h"
#include "base/frame_codec.h"
#include "client/client_conn.h"
#include "client/loop_state.h"
#include "daemon/event_loop.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

class ReplyWriter : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fcntl(sv[0], F_SETFL, O_NONBLOCK);
        epoll_fd = epoll_create1(0);
        conn = new client_conn{};
        conn->loop = &loop;
        conn->fd = sv[0];
        conn->relay.fd = -1;
        conn->generation = 7;
        loop.client_table[sv[0]] = conn;
        epoll_event ev{};
        ev.data.u64 = event_data(sv[0], conn->generation);
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, sv[0], &ev);
        conn->registered = true;
    }
    void TearDown() override {
        if (loop.client_table[sv[0]] != nullptr) conn_adopt(loop.client_table[sv[0]]).reset();
        close(sv[1]);
        close(epoll_fd);
    }

    // Reads like a slow client while driving the writer the way the loop does.
    std::string read_all_slowly(size_t chunk) {
        std::string got;
        std::string buf(chunk, '\0');
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            epoll_event events[4];
            int n = epoll_wait(epoll_fd, events, 4, 0);
            for (int i = 0; i < n; ++i) {
                client_conn* c = loop.client_table[event_fd(events[i].data.u64)];
                if (c && (events[i].events & EPOLLOUT)) conn_flush(conn_adopt(c));
            }
            ssize_t r = read(sv[1], buf.data(), buf.size());
            if (r == 0) return got;
            if (r < 0) break;
            got.append(buf.data(), static_cast<size_t>(r));
        }
        ADD_FAILURE() << "reader timed out";
        return got;
    }

    loop_state loop;
    int sv[2];
    client_conn* conn = nullptr;
};

std::string framed(const std::string& payload) {
    unsigned char prefix[4];
    frame_put_length(prefix, static_cast<uint32_t>(payload.size()));
    return std::string(reinterpret_cast<char*>(prefix), 4) + payload;
}

TEST_F(ReplyWriter, LargerThanTheSocketBufferArrivesWholeThenCloses) {
    std::string payload(3 * 1024 * 1024, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);  // NUL bytes included
    conn_send_reply(conn_adopt(conn), payload.data(), payload.size());
    ASSERT_EQ(loop.client_table[sv[0]], conn) << "a reply this size cannot leave in one write";
    std::string got = read_all_slowly(4096);
    EXPECT_EQ(got.size(), payload.size() + 4);
    EXPECT_TRUE(got == framed(payload));
    EXPECT_EQ(loop.client_table[sv[0]], nullptr);
}

TEST_F(ReplyWriter, SmallReplyIsWrittenAndClosedAtOnce) {
    conn_send_reply(conn_adopt(conn), "{}", 2);
    EXPECT_EQ(loop.client_table[sv[0]], nullptr);
    EXPECT_EQ(read_all_slowly(64), framed("{}"));
}

TEST_F(ReplyWriter, ReplyOfFourGibibytesOrMoreIsNeverFramed) {
    // The length field has 32 bits; the text is never read, so no buffer is needed.
    conn_send_reply(conn_adopt(conn), nullptr, uint64_t{1} << 32);
    EXPECT_EQ(loop.client_table[sv[0]], nullptr);
    EXPECT_EQ(read_all_slowly(64), "");
}

// The frame reader on a socket that is not yet in the epoll set, as right
// after accept: what has arrived is read at once, and the socket is
// registered only as far as the rest has to be waited for.
class FrameReader : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        epoll_fd = epoll_create1(0);
        conn = new client_conn{};
        conn->loop = &loop;
        conn->fd = sv[0];
        conn->relay.fd = -1;
        conn->generation = 3;
        loop.client_table[sv[0]] = conn;
    }
    void TearDown() override {
        if (loop.client_table[sv[0]] != nullptr) conn_adopt(loop.client_table[sv[0]]).reset();
        close(sv[1]);
        close(epoll_fd);
    }
    void arrive(const std::string& bytes) { ASSERT_EQ(write(sv[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
    // The events the socket is registered for, or -1 when it is not in the epoll set.
    int registered_events() {
        epoll_event ev{};
        if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, sv[0], &ev) == 0) {
            epoll_ctl(epoll_fd, EPOLL_CTL_DEL, sv[0], nullptr);
            return -1;
        }
        return conn->registered ? static_cast<int>(conn->interest) : -2;
    }
    std::string unread() {
        std::string got(64, '\0');
        ssize_t n = read(sv[1], got.data(), got.size());
        return n > 0 ? got.substr(0, static_cast<size_t>(n)) : std::string();
    }
    bool closed() { return loop.client_table[sv[0]] == nullptr; }
    // One readiness report, as the loop hands it in; true while the record stays.
    bool read_and_route() {
        on_client_readable(conn_adopt(conn));
        return !closed();
    }

    loop_state loop;
    int sv[2];
    client_conn* conn = nullptr;
};

const std::string k_list_request = R"({"provider":"vaska","list_models":true})";
const std::string k_vaska_models = R"({"models":["zai-glm-4.7"]})";

TEST_F(FrameReader, FrameWaitingAtAcceptIsAnsweredWithoutRegistering) {
    arrive(framed(k_list_request) + framed(k_list_request));  // a second frame is never read as a request
    EXPECT_FALSE(read_and_route());
    EXPECT_TRUE(closed());
    EXPECT_EQ(unread(), framed(k_vaska_models));
}

TEST_F(FrameReader, FrameArrivingInPiecesWaitsForInputBetweenThem) {
    const std::string whole = framed(k_list_request);
    EXPECT_TRUE(read_and_route()) << "nothing has arrived yet";
    EXPECT_EQ(registered_events(), EPOLLIN);
    size_t from = 0;
    for (size_t cut : {1, 3, 4, 9}) {  // within the prefix, at its end, within the payload
        arrive(whole.substr(from, cut - from));
        from = cut;
        ASSERT_TRUE(read_and_route());
        EXPECT_EQ(registered_events(), EPOLLIN);
    }
    arrive(whole.substr(from));
    EXPECT_FALSE(read_and_route());
    EXPECT_EQ(unread(), framed(k_vaska_models));
}

TEST_F(FrameReader, EmptyFrameStaysSilentUntilAnyFurtherInput) {
    arrive(framed(""));
    EXPECT_TRUE(read_and_route());
    EXPECT_EQ(registered_events(), EPOLLIN);
    arrive("x");
    EXPECT_FALSE(read_and_route());
    EXPECT_EQ(unread(), "");
}

TEST_F(FrameReader, EmptyFrameWithMoreBehindItInOneReadEndsTheConnection) {
    arrive(framed("") + framed(k_list_request));
    EXPECT_FALSE(read_and_route());
    EXPECT_EQ(unread(), "");
}

TEST(FrameLength, IsBigEndian) {
    unsigned char bytes[4];
    frame_put_length(bytes, 0x1A);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 4), std::string("\0\0\0\x1a", 4));
    frame_put_length(bytes, 0xA00000);
    EXPECT_EQ(frame_get_length(bytes), 0xA00000u);
    EXPECT_EQ(bytes[1], 0xA0);
}

}  // namespace

// Frames queued while earlier ones are partly written come out whole and in
// order, whatever the writer had taken of the queue.
TEST(FrameQueue, AppendsBehindWhatIsStillWaiting) {
    frame_out out{};
    std::string expected;
    auto framed = [](const std::string& payload) {
        std::string bytes(4, '\0');
        frame_put_length(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<uint32_t>(payload.size()));
        return bytes + payload;
    };
    auto waiting = [&] { return std::string(reinterpret_cast<char*>(out.bytes.get()) + out.off, out.len - out.off); };
    // How much of the queue the writer has taken before each next frame.
    const struct {
        std::string payload;
        uint64_t written_before;
    } steps[] = {{"first", 0}, {std::string(300, 'a'), 3}, {"third", 200}, {"", 0}, {"fifth", 1000}, {"x", 7}};
    for (const auto& step : steps) {
        const uint64_t taken = std::min<uint64_t>(step.written_before, out.len - out.off);
        out.off += taken;
        expected.erase(0, taken);
        ASSERT_TRUE(frame_queue(out, step.payload.data(), step.payload.size()));
        expected += framed(step.payload);
        ASSERT_EQ(waiting(), expected);
        ASSERT_LE(out.len, out.cap);
    }
}
