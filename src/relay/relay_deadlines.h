// The relay time limit. Every relay gets the same 600 s, so relays in start
// order are also in deadline order: a FIFO list threaded through the records
// yields the next deadline from its head, and the event loop's wait timeout
// stands in for a timer (no system call per relay).
#pragma once

#include <cstdint>

struct client_conn;

// The same cap as for an HTTP transfer.
inline constexpr int64_t k_relay_time_limit_ms = 600000;

// The list's ends (one list in the loop's state).
struct relay_deadline_list {
    client_conn* oldest = nullptr;
    client_conn* newest = nullptr;
};

// Appends the relay at the list's tail with its deadline `now_ms` + the cap.
void relay_deadline_start(relay_deadline_list& list, client_conn* conn, int64_t now_ms);
// Takes the relay off the list wherever it is; a record not listed is left alone.
void relay_deadline_stop(relay_deadline_list& list, client_conn* conn);
// True while any relay is listed.
bool relay_deadline_pending(const relay_deadline_list& list);
// Milliseconds until the oldest deadline (0 once due), -1 with no relay listed.
int relay_wait_timeout_ms(const relay_deadline_list& list, int64_t now_ms);
// The oldest relay once its deadline has come, else null.
client_conn* relay_overdue(const relay_deadline_list& list, int64_t now_ms);
