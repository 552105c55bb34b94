// What a full-mode chat that asked for retries or fallbacks keeps between
// its attempts: the rows in order, the schedule, each attempt's outcome, and
// when it waits, the time its next attempt starts.
// Only such chats have one; every other record holds a null pointer.
#pragma once

#include "retry/retry_policy.h"
#include "retry/retry_request.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct client_conn;
struct provider_entry;

namespace retry {

struct attempt_record {
    const provider_entry* row;
    std::string model;
    long status;  // the provider's status, 0 without one
};

struct retry_state {
    retry_state(retry_wishes wishes_in, fallback_row first, int64_t deadline_ms_in)
        : schedule(wishes_in.retries, wishes_in.fallbacks.size() + 1), deadline_ms(deadline_ms_in) {
        rows.reserve(wishes_in.fallbacks.size() + 1);
        rows.push_back(std::move(first));
        for (fallback_row& row : wishes_in.fallbacks) rows.push_back(std::move(row));
    }

    const fallback_row& current() const { return rows[schedule.row()]; }

    std::vector<fallback_row> rows;  // the named row (its model and the request's key), then the fallbacks
    attempt_schedule schedule;
    std::vector<attempt_record> attempts;  // those that ended, oldest first
    int64_t deadline_ms;                   // monotonic: the request's overall time limit
    int64_t wake_at_ms = 0;                // while waiting: when the next attempt starts
    bool answer_framed = false;            // a frame of the running attempt's answer went to the client
};

// The records waiting for their next attempt; the event loop's wait timeout
// stands in for a timer, so a wait costs no system call.
struct retry_wait_list {
    std::vector<client_conn*> waiting;
};

void retry_wait_add(retry_wait_list& list, client_conn* conn);
void retry_wait_remove(retry_wait_list& list, const client_conn* conn);
bool retry_wait_pending(const retry_wait_list& list);
// Milliseconds until the earliest wake (0 once due), -1 with nobody waiting.
int retry_wait_timeout_ms(const retry_wait_list& list, int64_t now_ms);
// A record whose wake has come, taken off the list; null when none is due.
client_conn* retry_wait_take_due(retry_wait_list& list, int64_t now_ms);

}  // namespace retry

// Frees a record's retry state (this layer needs only the name).
struct retry_state_deleter {
    void operator()(retry::retry_state* state) const noexcept;
};
