// Fuzzes what a local client controls: the bytes of its request frame.
//
// The input's first byte picks the size of the pieces the rest arrives in
// (0: all at once). The pieces are written into one end of a socket pair and
// the daemon's frame reader reads them from the other end, then routes the
// request and builds the provider body and header lines, exactly as for a
// client of the running daemon. Two things keep the run inside this process:
// HOME is an empty folder, so both companions answer "not running", and the
// multi handle is never created, so an HTTP request gets the failed-transfer
// reply instead of a connection.
//
// Checks: the client gets either nothing or exactly one whole frame holding a
// JSON object; the pure routing pieces agree with that (a provider body is a
// JSON object without the key; the debug dump never shows the key).
#include "base/daemon_state.h"
#include "base/epoll_tag.h"
#include "base/frame_codec.h"
#include "client/client_conn.h"
#include "client/fd_tables.h"
#include "client/loop_state.h"
#include "daemon/event_loop.h"
#include "daemon/routing.h"
#include "fuzz_check.h"
#include "fuzz_json.h"
#include "journal/journal.h"
#include "journal/prompt_text.h"
#include "provider/catalogue.h"
#include "provider/redaction.h"
#include "provider/translation.h"

#include <curl/curl.h>
#include <json-c/json.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool has_member(json_object* obj, const char* name) { return json_object_object_get_ex(obj, name, nullptr); }

// The loop the records belong to, for the whole run.
loop_state& fuzz_loop() {
    static loop_state* loop = new loop_state{};
    return *loop;
}

bool alive(const client_conn* conn, int fd) { return fuzz_loop().client_table[fd] == conn; }

// The frame reader has the whole payload and has handed it on.
bool routed(const client_conn* conn) { return conn->in.at == frame_in::stage::payload && conn->in.have == conn->in.len; }

int bytes_waiting(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

// Everything the daemon wrote back to the client.
std::string read_reply(int fd) {
    std::string out;
    char buf[4096];
    ssize_t got;
    while ((got = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(got));
    return out;
}

void check_reply(const std::string& reply) {
    if (reply.empty()) return;  // closed without a reply
    FUZZ_CHECK(reply.size() >= 4);
    uint32_t len = frame_get_length(reinterpret_cast<const unsigned char*>(reply.data()));
    FUZZ_CHECK(len == reply.size() - 4);
    json_object* parsed = parse_whole_json(reply.data() + 4, len);
    FUZZ_CHECK(parsed != nullptr && json_object_is_type(parsed, json_type_object));
    json_object_put(parsed);
}

// The journal's prompt text is the JSON text of the joined prompt, and the
// message texts keeping their JSON text leaves every byte of the body as it was.
void check_prompt_text(json_object* request, const route_plan& plan) {
    char* body_before = provider_body_text(request, plan.provider, plan.kind);
    char* prompt = prompt_json_text(request);
    char* raw = join_prompt(request);
    FUZZ_CHECK((prompt == nullptr) == (raw == nullptr));
    if (raw != nullptr) {
        json_object* whole = json_object_new_string(raw);
        FUZZ_CHECK(strcmp(json_object_to_json_string_ext(whole, JSON_C_TO_STRING_PLAIN), prompt) == 0);
        json_object_put(whole);
    }
    char* body_after = provider_body_text(request, plan.provider, plan.kind);
    FUZZ_CHECK((body_before == nullptr) == (body_after == nullptr));
    if (body_before != nullptr) FUZZ_CHECK(strcmp(body_before, body_after) == 0);
    free(body_before);
    free(body_after);
    free(prompt);
    free(raw);
}

// The routing and body-building decisions for one complete request payload.
void check_pure_routing(const char* payload, size_t len) {
    json_object* request = parse_whole_json(payload, len);
    if (request == nullptr || !json_object_is_type(request, json_type_object)) {
        json_object_put(request);
        return;
    }
    std::string dump = json_text_without_token(request, JSON_C_TO_STRING_PRETTY);
    json_object* dumped = parse_whole_json(dump.data(), dump.size());
    FUZZ_CHECK(dumped != nullptr && !has_member(dumped, "token"));
    json_object_put(dumped);

    route_plan plan = plan_route(request);
    if (plan.provider != nullptr) {
        if (plan.road == request_road::http_transfer) FUZZ_CHECK(plan.url != nullptr);
        curl_slist* headers = header_list_for(plan.api_key, uses_x_api_key(plan.provider));
        FUZZ_CHECK(headers != nullptr);
        curl_slist_free_all(headers);

        char* body = provider_body_text(request, plan.provider, plan.kind);
        if (body != nullptr) {
            json_object* parsed = parse_whole_json(body, strlen(body));
            FUZZ_CHECK(parsed != nullptr && json_object_is_type(parsed, json_type_object));
            const bool command = plan.kind == request_kind::command;
            if (!command) FUZZ_CHECK(!has_member(parsed, "token"));
            if (!command && plan.provider->dialect != provider_dialect::hosted) {
                json_object* model = nullptr;
                FUZZ_CHECK(json_object_object_get_ex(parsed, "model", &model) &&
                           json_object_is_type(model, json_type_string));
                FUZZ_CHECK(!has_member(parsed, "provider"));
            }
            json_object_put(parsed);
            free(body);
        }
        // Last: a hosted body drops the request's key, which plan.api_key points into.
        check_prompt_text(request, plan);
    }
    json_object_put(request);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    signal(SIGPIPE, SIG_IGN);  // as the daemon does: a gone client is a failed write
    curl_global_init(CURL_GLOBAL_ALL);
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    static char home[] = "/tmp/divavo-fuzz-home-XXXXXX";
    if (mkdtemp(home) == nullptr || epoll_fd < 0) abort();
    setenv("HOME", home, 1);
    atexit([] { rmdir(home); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 256 * 1024) return -1;  // a larger input would not fit the socket buffer
    const size_t piece = data[0] == 0 ? size : data[0];
    const uint8_t* stream = data + 1;
    const size_t stream_len = size - 1;
    if (stream_len >= 4) {
        uint32_t declared = frame_get_length(stream);
        if (declared <= stream_len - 4) check_pure_routing(reinterpret_cast<const char*>(stream + 4), declared);
    }

    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) abort();
    const int daemon_end = ends[0], client_end = ends[1];
    int buffer_size = 512 * 1024;
    setsockopt(client_end, SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);

    auto* conn = new client_conn{};
    conn->loop = &fuzz_loop();
    conn->fd = daemon_end;
    conn->relay.fd = -1;
    conn->generation = 1;
    fuzz_loop().client_table[daemon_end] = conn;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = event_data(daemon_end, conn->generation);
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, daemon_end, &ev);

    // One read per readiness report, as the event loop calls the reader.
    auto deliver = [&] {
        for (int reports = 0; reports < 8 && alive(conn, daemon_end) && !routed(conn); ++reports) {
            // A closed record shows in alive() below.
            on_client_readable(conn_adopt(conn));
            if (bytes_waiting(daemon_end) == 0) break;
        }
    };
    for (size_t off = 0; off < stream_len && alive(conn, daemon_end) && !routed(conn); off += piece) {
        size_t n = stream_len - off < piece ? stream_len - off : piece;
        if (write(client_end, stream + off, n) != static_cast<ssize_t>(n)) abort();
        deliver();
    }
    shutdown(client_end, SHUT_WR);
    deliver();  // end of input
    if (alive(conn, daemon_end)) {
        // Only a request that is still under way may be left: the reader
        // must have ended everything else.
        FUZZ_CHECK(routed(conn));
        conn_adopt(conn).reset();
    }

    check_reply(read_reply(client_end));
    close(client_end);
    return 0;
}
