// The frame reader and the reply writer: 4-byte big-endian length + JSON text,
// one request and one reply per connection, one read or write per report.
#include "client/client_conn.h"

#include "daemon/daemon_state.h"
#include "provider/routing.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/epoll.h>
#include <unistd.h>

void frame_put_length(unsigned char out[4], uint32_t len) {
    out[0] = static_cast<unsigned char>(len >> 24);
    out[1] = static_cast<unsigned char>(len >> 16);
    out[2] = static_cast<unsigned char>(len >> 8);
    out[3] = static_cast<unsigned char>(len);
}

uint32_t frame_get_length(const unsigned char in[4]) {
    return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
           (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}

namespace {

void set_interest(client_conn* conn, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = event_data(conn->fd, conn->generation);
    epoll_ctl(epoll_fd, EPOLL_CTL_MOD, conn->fd, &ev);
}

// Outcome of one read: bytes read, or the connection must end, or wait.
enum class read_outcome { got_bytes, closed, again };

read_outcome read_some(client_conn* conn, void* into, uint64_t want, ssize_t& got) {
    got = read(conn->fd, into, want);
    if (got > 0) return read_outcome::got_bytes;
    if (got < 0 && errno == EAGAIN) return read_outcome::again;
    return read_outcome::closed;  // end of input, a zero-byte ask, or a real error
}

}  // namespace

void conn_on_readable(client_conn* conn) {
    ssize_t got = 0;
    if (conn->in_state == 0) {
        if (conn->in_cap < 4) {
            conn->in_buf = static_cast<unsigned char*>(malloc(4));
            if (conn->in_buf == nullptr) return conn_close(conn);
            conn->in_cap = 4;
        }
        switch (read_some(conn, conn->in_buf + conn->in_have, 4 - conn->in_have, got)) {
            case read_outcome::again: return;
            case read_outcome::closed: return conn_close(conn);
            case read_outcome::got_bytes: break;
        }
        conn->in_have += static_cast<uint64_t>(got);
        if (conn->in_have < 4) return;
        conn->in_len = frame_get_length(conn->in_buf);
        if (conn->in_len > k_max_request_len) return conn_close(conn);
        conn->in_state = 1;
        conn->in_have = 0;
        auto* grown = static_cast<unsigned char*>(realloc(conn->in_buf, conn->in_len + 1ull));
        if (grown == nullptr) return conn_close(conn);
        conn->in_buf = grown;
        conn->in_cap = conn->in_len + 1ull;
        return;
    }

    switch (read_some(conn, conn->in_buf + conn->in_have, conn->in_len - conn->in_have, got)) {
        case read_outcome::again: return;
        case read_outcome::closed: return conn_close(conn);
        case read_outcome::got_bytes: break;
    }
    conn->in_have += static_cast<uint64_t>(got);
    if (conn->in_have < conn->in_len) return;
    conn->in_buf[conn->in_len] = '\0';
    set_interest(conn, 0);  // from now on only hang-up and error are reported
    route_request(conn);
}

void conn_send_reply(client_conn* conn, const char* text, uint64_t len) {
    // The length field has 32 bits: a larger reply cannot be framed at all.
    if (len > UINT32_MAX) return conn_close(conn);
    conn->out_off = 0;
    conn->out_len = len + 4;
    conn->out_buf = static_cast<unsigned char*>(malloc(len + 4));
    if (conn->out_buf == nullptr) return conn_close(conn);
    frame_put_length(conn->out_buf, static_cast<uint32_t>(len));
    if (len > 0) memcpy(conn->out_buf + 4, text, len);
    if (conn_flush(conn)) conn_close(conn);
}

bool conn_flush(client_conn* conn) {
    if (conn->out_buf == nullptr || conn->out_off >= conn->out_len) return true;
    ssize_t n = write(conn->fd, conn->out_buf + conn->out_off, conn->out_len - conn->out_off);
    if (n < 0) {
        if (errno != EAGAIN) return true;  // the client went away (EPIPE) or another failure
        set_interest(conn, EPOLLIN | EPOLLOUT);
        return false;
    }
    conn->out_off += static_cast<uint64_t>(n);
    if (conn->out_off < conn->out_len) {
        set_interest(conn, EPOLLIN | EPOLLOUT);
        return false;
    }
    return true;
}
