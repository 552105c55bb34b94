#include "relay/relay_deadlines.h"

#include "client/client_conn.h"

#include <climits>

void relay_deadline_start(relay_deadline_list& list, client_conn* conn, int64_t now_ms) {
    conn->relay.deadline_ms = now_ms + k_relay_time_limit_ms;
    conn->relay.older = list.newest;
    conn->relay.newer = nullptr;
    if (list.newest != nullptr)
        list.newest->relay.newer = conn;
    else
        list.oldest = conn;
    list.newest = conn;
    conn->relay.listed = true;
}

void relay_deadline_stop(relay_deadline_list& list, client_conn* conn) {
    if (!conn->relay.listed) return;
    if (conn->relay.older != nullptr)
        conn->relay.older->relay.newer = conn->relay.newer;
    else
        list.oldest = conn->relay.newer;
    if (conn->relay.newer != nullptr)
        conn->relay.newer->relay.older = conn->relay.older;
    else
        list.newest = conn->relay.older;
    conn->relay.older = conn->relay.newer = nullptr;
    conn->relay.listed = false;
}

bool relay_deadline_pending(const relay_deadline_list& list) { return list.oldest != nullptr; }

int relay_wait_timeout_ms(const relay_deadline_list& list, int64_t now_ms) {
    if (list.oldest == nullptr) return -1;
    int64_t left = list.oldest->relay.deadline_ms - now_ms;
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

client_conn* relay_overdue(const relay_deadline_list& list, int64_t now_ms) {
    return list.oldest != nullptr && list.oldest->relay.deadline_ms <= now_ms ? list.oldest : nullptr;
}
