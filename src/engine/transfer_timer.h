// libcurl's one timeout, kept as a deadline on the monotonic clock that the
// event loop's wait honours: arming, firing and disarming it cost no system
// call, where a timer descriptor cost one for each and a wake-up besides.
#pragma once

#include <cstdint>

struct transfer_deadline {
    bool armed = false;
    int64_t due_us = 0;   // on the monotonic clock; 0 stands for "at once"
};

// The monotonic clock in microseconds (a vDSO read, no system call).
int64_t monotonic_us();

// What libcurl's timer callback asks for: -1 disarms, 0 is due at once
// (without reading the clock), n is due n milliseconds after now_us.
void deadline_set(transfer_deadline& deadline, long timeout_ms, int64_t now_us);

// The wait's timeout in the epoll_wait sense: -1 when disarmed, 0 once due,
// otherwise rounded up so that the wait never ends before the deadline.
int deadline_wait_ms(const transfer_deadline& deadline, int64_t now_us);

bool deadline_due(const transfer_deadline& deadline, int64_t now_us);
