#include "transfer/host_admission.h"

#include "client/client_conn.h"
#include "client/fd_tables.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct waiting_transfer {
    client_conn* conn;
    const char* url;
    int64_t queued_us;
};

struct host_room {
    std::string key;  // scheme://host:port, in lower case
    int connection_limit = k_default_host_connections;
    bool own_limit = false;  // set for its row: its connections do not count in the shared total
    bool multiplexes;  // HTTPS (HTTP/2 asked for) until an answer came in HTTP/1.x
    int running = 0;
    std::deque<waiting_transfer> waiting;
};

std::vector<host_room> hosts;

// The host of each client's admitted transfer, plus one (0: none).
int admitted_host_plus_one[k_fd_table_size];

int waiting_in_all = 0;

// The first host a later admission_next looks at, so that one busy host's
// queue does not keep the others waiting for room in the total.
size_t next_host_to_serve = 0;

// "scheme://host:port", the scheme's port when the URL names none.
std::string host_key(std::string_view url) {
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    const std::string_view scheme = url.substr(0, scheme_end);
    std::string_view authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    std::string key;
    key.reserve(url.size() + 6);
    for (char c : url.substr(0, scheme_end + 3 + authority.size()))
        key += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    const size_t bracket = authority.rfind(']');
    const bool has_port = authority.find(':', bracket == std::string_view::npos ? 0 : bracket) != std::string_view::npos;
    if (!has_port) key += scheme.size() == 5 ? ":443" : ":80";
    return key;
}

int connections_needed(const host_room& host) { return std::min(host.running, host.connection_limit); }

int capacity_of(const host_room& host) {
    return host.multiplexes ? host.connection_limit * k_streams_per_connection : host.connection_limit;
}

// Room at the host, and (when its transfer would need a connection more)
// room in the total.
bool has_room(const host_room& host) {
    if (host.running >= capacity_of(host)) return false;
    if (host.running >= host.connection_limit) return true;  // another stream on a connection it has
    if (host.own_limit) return true;
    int in_all = 0;
    for (const host_room& h : hosts)
        if (!h.own_limit) in_all += connections_needed(h);
    return in_all < k_total_connections;
}

void take_place(int host, int client_fd) {
    ++hosts[host].running;
    admitted_host_plus_one[client_fd] = host + 1;
}

}  // namespace

int admission_host_of(const char* url) {
    std::string key = host_key(url);
    for (size_t i = 0; i < hosts.size(); ++i)
        if (hosts[i].key == key) return static_cast<int>(i);
    host_room room;
    room.multiplexes = key.starts_with("https://");
    room.key = std::move(key);
    hosts.push_back(std::move(room));
    return static_cast<int>(hosts.size() - 1);
}

void admission_set_connection_limit(int host, int connections) {
    hosts[host].connection_limit = std::max(connections, 1);
    hosts[host].own_limit = true;
}

int admission_largest_connection_limit() {
    int largest = k_default_host_connections;
    for (const host_room& h : hosts) largest = std::max(largest, h.connection_limit);
    return largest;
}

int admission_connections_in_all() {
    int in_all = k_total_connections;
    for (const host_room& h : hosts)
        if (h.own_limit) in_all += h.connection_limit;
    return in_all;
}

int admission_connection_limit(int host) { return hosts[host].connection_limit; }

bool admission_enter(int host, int client_fd) {
    host_room& room = hosts[host];
    if (!room.waiting.empty() || !has_room(room)) return false;
    take_place(host, client_fd);
    return true;
}

void admission_leave(int client_fd, answer_protocol spoken) {
    const int host = admitted_host_plus_one[client_fd] - 1;
    if (host < 0) return;
    admitted_host_plus_one[client_fd] = 0;
    host_room& room = hosts[host];
    --room.running;
    // An HTTPS server that answers in HTTP/1.1 gives each transfer a
    // connection of its own; one that answers in HTTP/2 again multiplexes.
    if (spoken == answer_protocol::http1) room.multiplexes = false;
    if (spoken == answer_protocol::http2) room.multiplexes = true;
}

void admission_wait(int host, client_conn* conn, const char* url, int64_t queued_us) {
    hosts[host].waiting.push_back({conn, url, queued_us});
    ++waiting_in_all;
}

void admission_withdraw(const client_conn* conn) {
    for (host_room& room : hosts) {
        auto it = std::find_if(room.waiting.begin(), room.waiting.end(),
                               [conn](const waiting_transfer& w) { return w.conn == conn; });
        if (it == room.waiting.end()) continue;
        room.waiting.erase(it);
        --waiting_in_all;
        return;
    }
}

admitted_transfer admission_next() {
    if (waiting_in_all == 0) return {nullptr, nullptr, 0};
    for (size_t n = 0; n < hosts.size(); ++n) {
        const size_t i = (next_host_to_serve + n) % hosts.size();
        host_room& room = hosts[i];
        if (room.waiting.empty() || !has_room(room)) continue;
        const waiting_transfer first = room.waiting.front();
        room.waiting.pop_front();
        --waiting_in_all;
        take_place(static_cast<int>(i), first.conn->fd);
        next_host_to_serve = (i + 1) % hosts.size();
        return {first.conn, first.url, first.queued_us};
    }
    return {nullptr, nullptr, 0};
}

int admission_waiting() { return waiting_in_all; }
