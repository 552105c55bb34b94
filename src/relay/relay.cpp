#include "relay/relay.h"

#include "base/daemon_state.h"
#include "base/epoll_tag.h"
#include "base/frame_codec.h"
#include "base/owned_memory.h"
#include "client/client_conn.h"
#include "client/fd_tables.h"
#include "client/loop_state.h"
#include "client/outcome.h"
#include "provider/catalogue.h"
#include "relay/relay_deadlines.h"

#include <json-c/json.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace {

void relay_not_running(conn_owner conn, const char* daemon_name, const char* start_hint);

void set_relay_interest(const client_conn& conn, int op, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = event_data(conn.relay.fd, conn.generation);
    epoll_ctl(epoll_fd, op, conn.relay.fd, &ev);
}

// The companion's counts are the reply's own top-level members.
json_object* reply_member(json_object* reply, const char* name) {
    return json_object_is_type(reply, json_type_object) ? json_object_object_get(reply, name) : nullptr;
}

void complete_relay(conn_owner conn) {
    const uint32_t reply_len = conn->relay.in.len;
    const char* reply_text = reinterpret_cast<const char*>(conn->relay.in.payload.get());
    if (debug_mode)
        fprintf(stderr, "[local:%s] Got %u byte response for fd=%d\n", conn->provider->name, reply_len, conn->fd);

    // Kept until the journal line is written: the line borrows its content text.
    JsonPtr reply(json_tokener_parse(reply_text));
    later_journal_line line;
    if (reply != nullptr) {
        json_object* tokens_in = reply_member(reply.get(), "tokens_in");
        json_object* tokens_out = reply_member(reply.get(), "tokens_out");
        record_usage(*conn, tokens_in, tokens_out, "[local:%s] Usage: %llu in / %llu out / %llums\n");
        json_object* content = reply_member(reply.get(), "content");
        line = take_journal_line(*conn, content ? json_object_get_string(content) : nullptr, 200,
                                 log_mode ? journal_usage(tokens_in, tokens_out) : nullptr);
    }
    relay_close(*conn);
    // The writer copies the reply into its queue before anything can free the record.
    answer_and_journal(std::move(conn), reply_text, reply_len, line);
}

// Queues the client's request frame, as it came, once the socket is connected.
bool begin_sending(client_conn& conn) {
    if (!frame_queue(conn.relay.out, conn.in.payload.get(), conn.in.len)) return false;
    conn.relay.state = relay_state::sending;
    return true;
}

void on_writable(conn_owner conn) {
    switch (frame_write(conn->relay.fd, conn->relay.out)) {
        case frame_write_status::waiting:
            return conn_wait(std::move(conn));
        case frame_write_status::failed:
            if (debug_mode) perror("[local] write");
            return conn_close(std::move(conn), conn_close_reason::companion_gone);
        case frame_write_status::written:
            break;
    }
    conn->relay.state = relay_state::receiving;
    conn->relay.out = {};  // sent in full
    set_relay_interest(*conn, EPOLL_CTL_MOD, EPOLLIN);
    conn_wait(std::move(conn));
}

void on_readable(conn_owner conn) {
    frame_end why{};
    switch (frame_read(conn->relay.fd, conn->relay.in, &why)) {
        case frame_read_status::waiting: return conn_wait(std::move(conn));
        case frame_read_status::complete: return complete_relay(std::move(conn));
        case frame_read_status::ended: break;
    }
    if (why == frame_end::out_of_memory) return conn_close(std::move(conn), conn_close_reason::no_memory);
    if (debug_mode && why == frame_end::too_large)
        fprintf(stderr, "[local] response too large: %u\n", conn->relay.in.len);
    else if (debug_mode)
        fprintf(stderr, "[local] read %s: %s\n", conn->relay.in.at == frame_in::stage::prefix ? "len" : "body",
                why == frame_end::read_error ? strerror(errno) : "EOF");
    conn_close(std::move(conn), conn_close_reason::companion_gone);
}

// A connect that did not finish at once: the first writable report settles it.
void on_connect_settled(conn_owner conn) {
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(conn->relay.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    if (error == 0) {
        // A UNIX socket refused with EAGAIN (the companion's queue was full)
        // never started connecting; only a peer proves the connect went through.
        sockaddr_un peer{};
        socklen_t peer_len = sizeof peer;
        if (getpeername(conn->relay.fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) error = EAGAIN;
    }
    if (error != 0) {
        if (debug_mode) fprintf(stderr, "[%s] connect failed: %s\n", conn->relay.daemon, strerror(error));
        relay_close(*conn);
        const char* daemon_name = conn->relay.daemon;
        const char* start_hint = conn->relay.hint;
        return relay_not_running(std::move(conn), daemon_name, start_hint);
    }
    if (debug_mode)
        fprintf(stderr, "[%s] Connected fd=%d, forwarding %u bytes\n", conn->relay.daemon, conn->relay.fd, conn->in.len);
    if (!begin_sending(*conn)) return conn_close(std::move(conn), conn_close_reason::no_memory);
    on_writable(std::move(conn));
}

}  // namespace

void relay_close(client_conn& conn) {
    relay_deadline_stop(conn.loop->relay_deadlines, &conn);
    // Closing the socket's only descriptor also ends its epoll registration.
    conn.loop->relay_table[conn.relay.fd] = nullptr;
    close(conn.relay.fd);
    conn.relay.fd = -1;
    conn.relay.state = relay_state::idle;
    conn_set_stage(conn, conn_stage::answering);
}

void relay_expire_overdue(loop_state& loop, int64_t now_ms) {
    while (client_conn* conn = relay_overdue(loop.relay_deadlines, now_ms)) {
        if (debug_mode)
            fprintf(stderr, "[%s] No reply within %lld s, closing fd=%d\n", conn->relay.daemon,
                    static_cast<long long>(k_relay_time_limit_ms / 1000), conn->fd);
        conn_close(conn_adopt(conn), conn_close_reason::relay_timed_out);  // without a reply
    }
}

namespace {

// {"error": text} in json-c's spaced form, the relay road's error reply.
void relay_error_reply(conn_owner conn, const char* text) {
    JsonPtr reply(json_object_new_object());
    if (reply == nullptr) return conn_close(std::move(conn), conn_close_reason::no_memory);
    json_object_object_add(reply.get(), "error", json_object_new_string(text));
    const char* serialised = json_object_to_json_string(reply.get());
    // Out of memory: this connection ends, the daemon serves on.
    if (serialised == nullptr) return conn_close(std::move(conn), conn_close_reason::no_memory);
    conn_send_reply(std::move(conn), serialised, strlen(serialised));
}

// {"error": "<daemon> not running. Start with: <hint>"} to the client.
void relay_not_running(conn_owner conn, const char* daemon_name, const char* start_hint) {
    char text[256];
    snprintf(text, sizeof text, "%s not running. Start with: %s", daemon_name, start_hint);
    relay_error_reply(std::move(conn), text);
}

}  // namespace

void relay_start(conn_owner conn, const char* socket_path, const char* daemon_name, const char* start_hint) {
    // A socket that cannot be made says nothing about the companion: the
    // daemon itself is out of descriptors.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (debug_mode) perror(daemon_name);
        if (is_descriptor_exhaustion(errno)) return relay_error_reply(std::move(conn), k_no_descriptor_free_text);
        return relay_not_running(std::move(conn), daemon_name, start_hint);
    }
    if (fd >= k_fd_table_size) {
        if (debug_mode) fprintf(stderr, "[%s] fd %d out of range\n", daemon_name, fd);
        close(fd);
        return relay_error_reply(std::move(conn), k_no_descriptor_free_text);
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
            return relay_not_running(std::move(conn), daemon_name, start_hint);
        }
        pending = true;
    }
    conn->relay.fd = fd;
    conn->relay.daemon = daemon_name;
    conn->relay.hint = start_hint;
    conn_set_stage(*conn, conn_stage::relaying);
    relay_deadline_start(conn->loop->relay_deadlines, conn.get(), monotonic_ms());
    conn->relay.in = {};
    if (pending) {
        conn->relay.state = relay_state::connecting;
    } else {
        if (!begin_sending(*conn)) return conn_close(std::move(conn), conn_close_reason::no_memory);
        if (debug_mode) fprintf(stderr, "[%s] Connected fd=%d, forwarding %u bytes\n", daemon_name, fd, conn->in.len);
    }
    // Nothing is written yet: the first write happens at the first writable report.
    set_relay_interest(*conn, EPOLL_CTL_ADD, EPOLLOUT);
    conn->loop->relay_table[fd] = conn.get();  // the relay table holds the record until the companion reports
    conn_wait(std::move(conn));
}

void relay_on_event(conn_owner conn, uint32_t events) {
    switch (conn->relay.state) {
        case relay_state::idle:
            break;
        case relay_state::connecting:
            if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) return on_connect_settled(std::move(conn));
            break;
        case relay_state::sending:
            if (events & EPOLLOUT) return on_writable(std::move(conn));
            break;
        case relay_state::receiving:
            if (events & EPOLLIN) return on_readable(std::move(conn));
            break;
    }
    conn_wait(std::move(conn));
}
