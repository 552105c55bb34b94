#include "retry/retry_policy.h"

#include <algorithm>

namespace retry {

bool status_is_retryable(long http_status) {
    switch (http_status) {
        case 408: case 409: case 429: case 500: case 502: case 503: case 504: case 529:
            return true;
        default:
            return false;
    }
}

bool attempt_is_retryable(const attempt_end& end) {
    if (end.answered || end.client_has_frame) return false;
    if (status_is_retryable(end.http_status)) return true;
    // No connection, a reset before the status line, or a success whose
    // answer broke off before its first frame.
    return end.transfer_failed && (end.http_status == 0 || (end.http_status >= 200 && end.http_status < 300));
}

int64_t backoff_ms(int retry_index, double jitter_unit) {
    int64_t wait = k_backoff_base_ms;
    for (int k = 0; k < retry_index && wait < k_backoff_cap_ms; ++k) wait *= 2;
    wait = std::min(wait, k_backoff_cap_ms);
    const double unit = std::clamp(jitter_unit, 0.0, 1.0);
    return static_cast<int64_t>(static_cast<double>(wait) * (0.75 + 0.5 * unit));
}

std::optional<int64_t> wait_before_retry_ms(int retry_index, std::optional<int64_t> retry_after_s,
                                            int64_t time_left_ms, double jitter_unit) {
    int64_t wait = 0;
    if (retry_after_s && *retry_after_s >= 0) {
        // Compared in seconds first, so a huge value cannot overflow.
        if (*retry_after_s > time_left_ms / 1000) return std::nullopt;
        wait = *retry_after_s * 1000;
    } else {
        wait = backoff_ms(retry_index, jitter_unit);
    }
    if (wait >= time_left_ms) return std::nullopt;
    return wait;
}

bool attempt_schedule::next_row() {
    if (row_ + 1 >= rows_) return false;
    ++row_;
    retry_index_ = 0;
    return true;
}

next_attempt plan_next_attempt(attempt_schedule& schedule, std::optional<int64_t> retry_after_s,
                               int64_t time_left_ms, double jitter_unit) {
    if (time_left_ms <= 0) return {};
    if (schedule.can_retry_row()) {
        if (std::optional<int64_t> wait =
                wait_before_retry_ms(schedule.retry_index(), retry_after_s, time_left_ms, jitter_unit)) {
            schedule.retry_row();
            return {true, *wait};
        }
    }
    // Another row owes nothing to this one's Retry-After.
    if (schedule.next_row()) return {true, 0};
    return {};
}

}  // namespace retry
