#include "engine/transfer_timer.h"

#include <climits>
#include <ctime>

int64_t monotonic_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void deadline_set(transfer_deadline& deadline, long timeout_ms, int64_t now_us) {
    deadline.armed = timeout_ms >= 0;
    deadline.due_us = timeout_ms > 0 ? now_us + static_cast<int64_t>(timeout_ms) * 1000 : 0;
}

int deadline_wait_ms(const transfer_deadline& deadline, int64_t now_us) {
    if (!deadline.armed) return -1;
    if (deadline.due_us <= now_us) return 0;
    int64_t wait_ms = (deadline.due_us - now_us + 999) / 1000;
    return wait_ms > INT_MAX ? INT_MAX : static_cast<int>(wait_ms);
}

bool deadline_due(const transfer_deadline& deadline, int64_t now_us) {
    return deadline.armed && deadline.due_us <= now_us;
}
