// The reply writer: one frame per connection, written at once; the socket is
// watched for writability only while part of the reply has to wait.
#include "client/client_conn.h"

#include "base/frame_codec.h"
#include "client/socket_interest.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/epoll.h>
#include <unistd.h>

namespace {

enum class write_outcome { finished, waiting };

write_outcome write_some(client_conn* conn) {
    ssize_t n = write(conn->fd, conn->out_buf.get() + conn->out_off, conn->out_len - conn->out_off);
    if (n < 0) {
        if (errno != EAGAIN) return write_outcome::finished;  // the client went away (EPIPE) or another failure
    } else {
        conn->out_off += static_cast<uint64_t>(n);
        if (conn->out_off >= conn->out_len) return write_outcome::finished;
    }
    conn_set_interest(conn, EPOLLIN | EPOLLOUT);
    return write_outcome::waiting;
}

}  // namespace

void conn_send_reply(client_conn* conn, const char* text, uint64_t len) {
    // The length field has 32 bits: a larger reply cannot be framed at all.
    if (len > UINT32_MAX) return conn_close(conn);
    conn->out_off = 0;
    conn->out_len = len + 4;
    conn->out_buf.reset(static_cast<unsigned char*>(malloc(len + 4)));
    if (conn->out_buf == nullptr) return conn_close(conn);
    frame_put_length(conn->out_buf.get(), static_cast<uint32_t>(len));
    if (len > 0) memcpy(conn->out_buf.get() + 4, text, len);
    (void)conn_flush(conn);
}

conn_step conn_flush(client_conn* conn) {
    if (conn->out_buf != nullptr && conn->out_off < conn->out_len && write_some(conn) == write_outcome::waiting)
        return conn_step::keep;
    conn_close(conn);
    return conn_step::closed;
}
