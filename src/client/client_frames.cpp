// The client's side of the frame reader and writer: one request frame per
// connection, read until it is whole or the socket is drained (so a frame
// that arrived with the connection is read without a wait); replies written
// at once, the socket watched for writability only while part of one waits.
#include "client/client_conn.h"

#include "client/road_calls.h"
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
            conn_set_stage(conn, conn_stage::routing);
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
    // Too long for a frame, or no memory: the client gets nothing.
    if (!frame_queue(conn->out, text, len)) return conn_close(std::move(conn), conn_close_reason::reply_lost);
    conn_flush(std::move(conn));
}

void conn_flush(conn_owner conn) {
    const frame_write_status status = frame_write(conn->fd, conn->out);
    if (status == frame_write_status::failed) return conn_close(std::move(conn), conn_close_reason::client_gone);
    if (conn->stage == conn_stage::streaming) {
        // A streamed answer goes on: watch for room only while frames wait.
        conn_set_interest(conn.get(), status == frame_write_status::waiting ? uint32_t{EPOLLOUT} : 0u);
        stream_frames_drained(*conn);
        return conn_wait(std::move(conn));
    }
    // One reply a connection.
    if (status == frame_write_status::written) return conn_close(std::move(conn), conn_close_reason::replied);
    conn_set_stage(*conn, conn_stage::writing_reply);
    conn_set_interest(conn.get(), EPOLLIN | EPOLLOUT);
    conn_wait(std::move(conn));
}
