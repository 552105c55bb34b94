#include "relay/relay.h"

#include "client/client_conn.h"
#include "client/epoll_tag.h"
#include "client/fd_tables.h"
#include "client/frame_codec.h"
#include "daemon/daemon_state.h"
#include "journal/journal.h"
#include "relay/relay_deadlines.h"
#include "usage/usage.h"

#include <json-c/json.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

void set_relay_interest(client_conn* conn, int op, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = event_data(conn->relay_fd, conn->generation);
    epoll_ctl(epoll_fd, op, conn->relay_fd, &ev);
}

conn_step ended(client_conn* conn) {
    conn_close(conn);
    return conn_step::closed;
}

conn_step complete_relay(client_conn* conn) {
    conn->relay_in.get()[conn->relay_in_len] = '\0';
    journal_line line;
    if (debug_mode)
        fprintf(stderr, "[local:%s] Got %u byte response for fd=%d\n", conn->provider_name, conn->relay_in_len, conn->fd);

    if (json_object* reply = json_tokener_parse(reinterpret_cast<const char*>(conn->relay_in.get()))) {
        uint64_t latency_ms = latency_ms_since(conn->mono_start);
        json_object* tokens_in = json_object_is_type(reply, json_type_object) ? json_object_object_get(reply, "tokens_in") : nullptr;
        json_object* tokens_out = json_object_is_type(reply, json_type_object) ? json_object_object_get(reply, "tokens_out") : nullptr;
        uint64_t in = tokens_in ? static_cast<uint64_t>(json_object_get_int64(tokens_in)) : 0;
        uint64_t out = tokens_out ? static_cast<uint64_t>(json_object_get_int64(tokens_out)) : 0;
        usage_add(conn->provider_name, in, out, latency_ms);
        if (debug_mode)
            fprintf(stderr, "[local:%s] Usage: %llu in / %llu out / %llums\n", conn->provider_name,
                    static_cast<unsigned long long>(in), static_cast<unsigned long long>(out),
                    static_cast<unsigned long long>(latency_ms));
        if (log_mode && conn->kind == request_kind::chat) {
            json_object* usage = json_object_new_object();
            if (usage && tokens_in) json_object_object_add(usage, "token_in", json_object_get(tokens_in));
            if (usage && tokens_out) json_object_object_add(usage, "token_out", json_object_get(tokens_out));
            json_object* content = json_object_is_type(reply, json_type_object) ? json_object_object_get(reply, "content") : nullptr;
            line = journal_line_build(conn->journal, {conn->user, conn->provider_name,
                                                      content ? json_object_get_string(content) : nullptr, 200, usage});
        }
        json_object_put(reply);
    }
    relay_close(conn);

    // The reply buffer leaves the record before it is sent, so the teardown
    // inside conn_send_reply cannot free it under us.
    MallocPtr<unsigned char> body = std::move(conn->relay_in);
    conn_send_reply(conn, reinterpret_cast<const char*>(body.get()), conn->relay_in_len);
    journal_line_write(line, STDERR_FILENO);
    return conn_step::closed;
}

// Sets up the request frame and the table entry once the socket is connected.
bool begin_sending(client_conn* conn) {
    conn->relay_out_len = conn->in_len + 4ull;
    conn->relay_out_off = 0;
    conn->relay_out.reset(static_cast<unsigned char*>(malloc(conn->relay_out_len)));
    if (conn->relay_out == nullptr) return false;
    frame_put_length(conn->relay_out.get(), conn->in_len);
    if (conn->in_len > 0) memcpy(conn->relay_out.get() + 4, conn->in_buf.get(), conn->in_len);
    conn->relay_state = relay_sending;
    return true;
}

conn_step on_writable(client_conn* conn) {
    ssize_t n = write(conn->relay_fd, conn->relay_out.get() + conn->relay_out_off, conn->relay_out_len - conn->relay_out_off);
    if (n < 0) {
        if (errno == EAGAIN) return conn_step::keep;
        if (debug_mode) perror("[local] write");
        return ended(conn);
    }
    conn->relay_out_off += static_cast<uint64_t>(n);
    if (conn->relay_out_off < conn->relay_out_len) return conn_step::keep;
    conn->relay_state = relay_reading_length;
    conn->relay_out.reset();  // sent in full
    set_relay_interest(conn, EPOLL_CTL_MOD, EPOLLIN);
    return conn_step::keep;
}

conn_step on_length_readable(client_conn* conn) {
    ssize_t n = read(conn->relay_fd, conn->relay_len_bytes + conn->relay_len_have, 4 - conn->relay_len_have);
    if (n == 0 || (n < 0 && errno != EAGAIN)) {
        if (debug_mode) fprintf(stderr, "[local] read len: %s\n", n == 0 ? "EOF" : strerror(errno));
        return ended(conn);
    }
    if (n < 0) return conn_step::keep;
    conn->relay_len_have += static_cast<uint64_t>(n);
    if (conn->relay_len_have < 4) return conn_step::keep;
    conn->relay_in_len = frame_get_length(conn->relay_len_bytes);
    if (conn->relay_in_len > k_max_relay_reply_len) {
        if (debug_mode) fprintf(stderr, "[local] response too large: %u\n", conn->relay_in_len);
        return ended(conn);
    }
    conn->relay_in.reset(static_cast<unsigned char*>(malloc(conn->relay_in_len + 1ull)));
    if (conn->relay_in == nullptr) return ended(conn);
    conn->relay_state = relay_reading_body;
    conn->relay_in_have = 0;
    return conn_step::keep;
}

conn_step on_body_readable(client_conn* conn) {
    ssize_t n = read(conn->relay_fd, conn->relay_in.get() + conn->relay_in_have, conn->relay_in_len - conn->relay_in_have);
    if (n == 0 || (n < 0 && errno != EAGAIN)) {
        if (debug_mode) fprintf(stderr, "[local] read body: %s\n", n == 0 ? "EOF" : strerror(errno));
        return ended(conn);
    }
    if (n < 0) return conn_step::keep;
    conn->relay_in_have += static_cast<uint64_t>(n);
    if (conn->relay_in_have < conn->relay_in_len) return conn_step::keep;
    return complete_relay(conn);
}

// A connect that did not finish at once: the first writable report settles it.
conn_step on_connect_settled(client_conn* conn) {
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(conn->relay_fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    if (error == 0) {
        // A UNIX socket refused with EAGAIN (the companion's queue was full)
        // never started connecting; only a peer proves the connect went through.
        sockaddr_un peer{};
        socklen_t peer_len = sizeof peer;
        if (getpeername(conn->relay_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) error = EAGAIN;
    }
    if (error != 0) {
        if (debug_mode) fprintf(stderr, "[%s] connect failed: %s\n", conn->relay_daemon, strerror(error));
        relay_close(conn);
        relay_not_running(conn, conn->relay_daemon, conn->relay_hint);
        return conn_step::closed;
    }
    if (debug_mode)
        fprintf(stderr, "[%s] Connected fd=%d, forwarding %u bytes\n", conn->relay_daemon, conn->relay_fd, conn->in_len);
    if (!begin_sending(conn)) return ended(conn);
    return on_writable(conn);
}

}  // namespace

void relay_close(client_conn* conn) {
    relay_deadline_stop(conn);
    // Closing the socket's only descriptor also ends its epoll registration.
    relay_table[conn->relay_fd] = nullptr;
    close(conn->relay_fd);
    conn->relay_fd = -1;
    conn->relay_state = relay_idle;
}

void relay_expire_overdue(int64_t now_ms) {
    while (client_conn* conn = relay_overdue(now_ms)) {
        if (debug_mode)
            fprintf(stderr, "[%s] No reply within %lld s, closing fd=%d\n", conn->relay_daemon,
                    static_cast<long long>(k_relay_time_limit_ms / 1000), conn->fd);
        conn_close(conn);
    }
}

namespace {

// {"error": text} in json-c's spaced form, the relay road's error reply.
void relay_error_reply(client_conn* conn, const char* text) {
    json_object* reply = json_object_new_object();
    if (reply == nullptr) return conn_close(conn);
    json_object_object_add(reply, "error", json_object_new_string(text));
    const char* serialised = json_object_to_json_string(reply);
    if (serialised == nullptr) {  // out of memory: this connection ends, the daemon serves on
        json_object_put(reply);
        return conn_close(conn);
    }
    conn_send_reply(conn, serialised, strlen(serialised));
    json_object_put(reply);
}

}  // namespace

void relay_not_running(client_conn* conn, const char* daemon_name, const char* start_hint) {
    char text[256];
    snprintf(text, sizeof text, "%s not running. Start with: %s", daemon_name, start_hint);
    relay_error_reply(conn, text);
}

void relay_start(client_conn* conn, const char* socket_path, const char* daemon_name, const char* start_hint) {
    // A socket that cannot be made says nothing about the companion: the
    // daemon itself is out of descriptors.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (debug_mode) perror(daemon_name);
        if (is_descriptor_exhaustion(errno)) return relay_error_reply(conn, k_no_descriptor_free_text);
        return relay_not_running(conn, daemon_name, start_hint);
    }
    if (fd >= k_fd_table_size) {
        if (debug_mode) fprintf(stderr, "[%s] fd %d out of range\n", daemon_name, fd);
        close(fd);
        return relay_error_reply(conn, k_no_descriptor_free_text);
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, socket_path, sizeof addr.sun_path - 1);

    // Non-blocking, so a companion with a full accept queue never holds up the loop.
    bool pending = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EAGAIN && errno != EINPROGRESS) {
            if (debug_mode) fprintf(stderr, "[%s] connect failed: %s\n", daemon_name, strerror(errno));
            close(fd);
            return relay_not_running(conn, daemon_name, start_hint);
        }
        pending = true;
    }
    conn->relay_fd = fd;
    conn->relay_daemon = daemon_name;
    conn->relay_hint = start_hint;
    relay_table[fd] = conn;
    relay_deadline_start(conn, monotonic_ms());
    conn->relay_len_have = 0;
    conn->relay_in.reset();
    conn->relay_in_have = 0;
    conn->relay_in_len = 0;
    if (pending) {
        conn->relay_state = relay_connecting;
    } else {
        if (!begin_sending(conn)) return conn_close(conn);
        if (debug_mode) fprintf(stderr, "[%s] Connected fd=%d, forwarding %u bytes\n", daemon_name, fd, conn->in_len);
    }
    // Nothing is written yet: the first write happens at the first writable report.
    set_relay_interest(conn, EPOLL_CTL_ADD, EPOLLOUT);
}

conn_step relay_on_event(client_conn* conn, uint32_t events) {
    switch (static_cast<relay_state_kind>(conn->relay_state)) {
        case relay_idle:
            return conn_step::keep;
        case relay_connecting:
            return (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) ? on_connect_settled(conn) : conn_step::keep;
        case relay_sending:
            return (events & EPOLLOUT) ? on_writable(conn) : conn_step::keep;
        case relay_reading_length:
            return (events & EPOLLIN) ? on_length_readable(conn) : conn_step::keep;
        case relay_reading_body:
            return (events & EPOLLIN) ? on_body_readable(conn) : conn_step::keep;
    }
    return conn_step::keep;
}
