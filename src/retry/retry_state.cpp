#include "retry/retry_state.h"

#include "client/client_conn.h"

#include <algorithm>

void retry_state_deleter::operator()(retry::retry_state* state) const noexcept { delete state; }

namespace retry {

void retry_wait_add(retry_wait_list& list, client_conn* conn) { list.waiting.push_back(conn); }

void retry_wait_remove(retry_wait_list& list, const client_conn* conn) {
    std::erase(list.waiting, conn);
}

bool retry_wait_pending(const retry_wait_list& list) { return !list.waiting.empty(); }

// A handful of records at most wait at once: a scan beats keeping them sorted.
int retry_wait_timeout_ms(const retry_wait_list& list, int64_t now_ms) {
    if (list.waiting.empty()) return -1;
    int64_t earliest = INT64_MAX;
    for (const client_conn* conn : list.waiting) earliest = std::min(earliest, conn->retry->wake_at_ms);
    return earliest <= now_ms ? 0 : static_cast<int>(std::min<int64_t>(earliest - now_ms, INT32_MAX));
}

client_conn* retry_wait_take_due(retry_wait_list& list, int64_t now_ms) {
    for (size_t i = 0; i < list.waiting.size(); ++i) {
        client_conn* conn = list.waiting[i];
        if (conn->retry->wake_at_ms > now_ms) continue;
        list.waiting.erase(list.waiting.begin() + static_cast<std::ptrdiff_t>(i));
        return conn;
    }
    return nullptr;
}

}  // namespace retry
