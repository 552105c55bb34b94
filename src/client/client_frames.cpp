// The client's side of the frame reader and writer: one request frame per
// connection, read until it is whole or the socket is drained (so a frame
// that arrived with the connection is read without a wait); replies written
// at once, the socket watched for writability only while part of one waits.
#include "client/client_conn.h"

#include "client/socket_interest.h"

#include <sys/epoll.h>
#include <utility>

frame_status conn_read_request(client_conn& conn) {
    frame_end why{};
    switch (frame_read(conn.fd, conn.in, &why, k_max_request_frame_len)) {
        case frame_read_status::waiting:
            conn_set_interest(&conn, EPOLLIN);
            return frame_status::waiting;
        case frame_read_status::complete:
            conn_watch_after_batch(&conn);  // from now on only hang-up and error are reported
            return frame_status::complete;
        case frame_read_status::ended:
            // Input after the whole frame, or after an empty one, ends the
            // connection too (and drops a reply still waiting to be written).
            break;
    }
    return frame_status::ended;
}

void conn_send_reply(conn_owner conn, const char* text, uint64_t len) {
    if (!frame_queue(conn->out, text, len)) return;  // cannot be framed, or no memory: closed
    conn_flush(std::move(conn));
}

void conn_flush(conn_owner conn) {
    const frame_write_status status = frame_write(conn->fd, conn->out);
    if (status == frame_write_status::failed) return;  // the client went away: closed
    if (conn->frames_drained != nullptr) {
        // A streamed answer goes on: watch for room only while frames wait.
        conn_set_interest(conn.get(), status == frame_write_status::waiting ? uint32_t{EPOLLOUT} : 0u);
        conn->frames_drained(*conn);
        return conn_wait(std::move(conn));
    }
    if (status == frame_write_status::written) return;  // one reply a connection
    conn_set_interest(conn.get(), EPOLLIN | EPOLLOUT);
    conn_wait(std::move(conn));
}
