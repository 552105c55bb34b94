#include "relay/relay_deadlines.h"

#include "client/client_conn.h"

#include <climits>

namespace {

client_conn* oldest = nullptr;
client_conn* newest = nullptr;

}  // namespace

void relay_deadline_start(client_conn* conn, int64_t now_ms) {
    conn->relay_deadline_ms = now_ms + k_relay_time_limit_ms;
    conn->relay_older = newest;
    conn->relay_newer = nullptr;
    if (newest != nullptr)
        newest->relay_newer = conn;
    else
        oldest = conn;
    newest = conn;
    conn->relay_listed = 1;
}

void relay_deadline_stop(client_conn* conn) {
    if (!conn->relay_listed) return;
    if (conn->relay_older != nullptr)
        conn->relay_older->relay_newer = conn->relay_newer;
    else
        oldest = conn->relay_newer;
    if (conn->relay_newer != nullptr)
        conn->relay_newer->relay_older = conn->relay_older;
    else
        newest = conn->relay_older;
    conn->relay_older = conn->relay_newer = nullptr;
    conn->relay_listed = 0;
}

bool relay_deadline_pending() { return oldest != nullptr; }

int relay_wait_timeout_ms(int64_t now_ms) {
    if (oldest == nullptr) return -1;
    int64_t left = oldest->relay_deadline_ms - now_ms;
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

client_conn* relay_overdue(int64_t now_ms) {
    return oldest != nullptr && oldest->relay_deadline_ms <= now_ms ? oldest : nullptr;
}
