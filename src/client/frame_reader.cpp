// The frame reader: a 4-byte big-endian length, then the JSON text; one frame
// per connection. It reads until the frame is whole or the socket is drained,
// so a frame that arrived with the connection is read without a wait.
#include "client/client_conn.h"

#include "base/epoll_tag.h"
#include "base/frame_codec.h"
#include "client/socket_interest.h"
#include "provider/routing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <unistd.h>

namespace {

// What the first read may take in at once: the prefix and a small request.
constexpr size_t k_first_read_len = 4096;

enum class read_outcome { got_bytes, closed, again };

read_outcome read_some(int fd, void* into, uint64_t want, ssize_t& got) {
    got = read(fd, into, want);
    if (got > 0) return read_outcome::got_bytes;
    if (got < 0 && errno == EAGAIN) return read_outcome::again;
    return read_outcome::closed;  // end of input, a zero-byte ask, or a real error
}

conn_step ended(client_conn* conn) {
    conn_close(conn);
    return conn_step::closed;
}

// Waiting for more of the frame: watch for input.
conn_step wait_for_input(client_conn* conn) {
    conn_set_interest(conn, EPOLLIN);
    return conn_step::keep;
}

conn_step frame_complete(client_conn* conn) {
    conn->in_buf.get()[conn->in_len] = '\0';
    conn_watch_after_batch(conn);  // from now on only hang-up and error are reported
    route_request(conn);
    return conn_step::closed;  // handed on
}

// The prefix is whole: checks the length and takes the payload bytes already
// read (`extra`, past the prefix) into the payload buffer.
conn_step start_payload(client_conn* conn, const unsigned char* extra, size_t extra_len) {
    conn->in_len = frame_get_length(conn->in_prefix);
    if (conn->in_len > k_max_request_len) return ended(conn);
    conn->in_state = 1;
    conn->in_have = 0;
    if (conn->in_len == 0) {
        // Nothing can complete an empty frame: the next input of any kind ends
        // the connection (a zero-byte read), and until then it stays silent.
        if (extra_len > 0) return ended(conn);
        return wait_for_input(conn);
    }
    conn->in_buf.reset(static_cast<unsigned char*>(malloc(conn->in_len + 1ull)));
    if (conn->in_buf == nullptr) return ended(conn);
    // Bytes past this frame belong to no request: one frame per connection.
    conn->in_have = std::min<uint64_t>(extra_len, conn->in_len);
    memcpy(conn->in_buf.get(), extra, conn->in_have);
    return conn_step::keep;
}

conn_step read_prefix(client_conn* conn) {
    unsigned char first[k_first_read_len];
    ssize_t got = 0;
    switch (read_some(conn->fd, first, sizeof first, got)) {
        case read_outcome::again: return wait_for_input(conn);
        case read_outcome::closed: return ended(conn);
        case read_outcome::got_bytes: break;
    }
    const size_t taken = std::min<size_t>(4 - conn->in_have, static_cast<size_t>(got));
    memcpy(conn->in_prefix + conn->in_have, first, taken);
    conn->in_have += taken;
    if (conn->in_have < 4) return wait_for_input(conn);
    return start_payload(conn, first + taken, static_cast<size_t>(got) - taken);
}

}  // namespace

conn_step conn_on_readable(client_conn* conn) {
    if (conn->in_state == 0) {
        if (read_prefix(conn) == conn_step::closed) return conn_step::closed;
        if (conn->in_state == 0 || conn->in_len == 0) return conn_step::keep;
    } else if (conn->in_have == conn->in_len) {
        // Input after the whole frame, or after an empty one, ends the
        // connection (and drops a reply still waiting to be written).
        return ended(conn);
    }
    while (conn->in_have < conn->in_len) {
        ssize_t got = 0;
        switch (read_some(conn->fd, conn->in_buf.get() + conn->in_have, conn->in_len - conn->in_have, got)) {
            case read_outcome::again: return wait_for_input(conn);
            case read_outcome::closed: return ended(conn);
            case read_outcome::got_bytes: break;
        }
        conn->in_have += static_cast<uint64_t>(got);
    }
    return frame_complete(conn);
}
