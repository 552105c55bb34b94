// When a full-mode chat that asked for retries tries again, and how long it
// waits first. Pure: the caller brings the clock, the time left and the
// jitter, and sets the wait on the loop's timer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace retry {

inline constexpr int k_max_retries = 5;
inline constexpr size_t k_max_fallbacks = 4;

// Exponential backoff between retries of one row: 500 ms × 2^k, ±25 %,
// never more than 8 s.
inline constexpr int64_t k_backoff_base_ms = 500;
inline constexpr int64_t k_backoff_cap_ms = 8000;

// How one attempt ended, as far as trying again cares.
struct attempt_end {
    bool answered = false;          // a whole, good answer came (nothing to retry)
    bool transfer_failed = false;   // the transfer itself failed: refused, reset, cut off, timed out
    long http_status = 0;           // the provider's status; 0 without one
    bool client_has_frame = false;  // a frame of this answer has gone out to the client
};

// 408, 409, 429, 500, 502, 503, 504 and 529: the statuses that say "try
// again", as the providers' own SDKs read them.
bool status_is_retryable(long http_status);

// A failed connection (no status), a retryable status, or a stream that broke
// before its first frame; never once the client has seen a frame of it.
bool attempt_is_retryable(const attempt_end& end);

// The k-th backoff (k from 0); jitter_unit in [0, 1) spreads it over ±25 %.
int64_t backoff_ms(int retry_index, double jitter_unit);

// The wait before retrying the same row: the provider's Retry-After when it
// gave one, else the backoff. Nullopt when that wait does not end before the
// request's time runs out: the row is then given up at once.
std::optional<int64_t> wait_before_retry_ms(int retry_index, std::optional<int64_t> retry_after_s,
                                            int64_t time_left_ms, double jitter_unit);

// Which row an attempt goes to: row 0 is the one the request named, then its
// fallbacks in order. Every row gets `retries` retries after its first try.
class attempt_schedule {
public:
    attempt_schedule(int retries, size_t rows) : retries_(retries), rows_(rows) {}

    size_t row() const { return row_; }
    int retry_index() const { return retry_index_; }  // 0 on a row's first try
    int attempts_made() const { return attempts_; }

    // Counts the attempt just ended.
    void attempt_ended() { ++attempts_; }
    // Whether the same row has a retry left.
    bool can_retry_row() const { return retry_index_ < retries_; }
    void retry_row() { ++retry_index_; }
    // Moves to the next row; false when there is none.
    bool next_row();

private:
    int retries_;
    size_t rows_;
    size_t row_ = 0;
    int retry_index_ = 0;
    int attempts_ = 0;
};

// What follows a retryable failure: the same row after `wait_ms`, the next
// row at once, or nothing (the failure is the answer).
struct next_attempt {
    bool again = false;
    int64_t wait_ms = 0;
};

// Advances `schedule` past a retryable failure of its current row.
next_attempt plan_next_attempt(attempt_schedule& schedule, std::optional<int64_t> retry_after_s,
                               int64_t time_left_ms, double jitter_unit);

}  // namespace retry
