#include "relay/relay_deadlines.h"

#include "client/client_conn.h"

#include <climits>

namespace {

client_conn* oldest = nullptr;
client_conn* newest = nullptr;

}  // namespace

void relay_deadline_start(client_conn* conn, int64_t now_ms) {
    conn->relay.deadline_ms = now_ms + k_relay_time_limit_ms;
    conn->relay.older = newest;
    conn->relay.newer = nullptr;
    if (newest != nullptr)
        newest->relay.newer = conn;
    else
        oldest = conn;
    newest = conn;
    conn->relay.listed = true;
}

void relay_deadline_stop(client_conn* conn) {
    if (!conn->relay.listed) return;
    if (conn->relay.older != nullptr)
        conn->relay.older->relay.newer = conn->relay.newer;
    else
        oldest = conn->relay.newer;
    if (conn->relay.newer != nullptr)
        conn->relay.newer->relay.older = conn->relay.older;
    else
        newest = conn->relay.older;
    conn->relay.older = conn->relay.newer = nullptr;
    conn->relay.listed = false;
}

bool relay_deadline_pending() { return oldest != nullptr; }

int relay_wait_timeout_ms(int64_t now_ms) {
    if (oldest == nullptr) return -1;
    int64_t left = oldest->relay.deadline_ms - now_ms;
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

client_conn* relay_overdue(int64_t now_ms) {
    return oldest != nullptr && oldest->relay.deadline_ms <= now_ms ? oldest : nullptr;
}
