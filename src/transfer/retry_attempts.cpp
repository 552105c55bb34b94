#include "transfer/retry_attempts.h"

#include "base/daemon_state.h"
#include "client/loop_state.h"
#include "client/outcome.h"
#include "client/road_calls.h"
#include "provider/catalogue.h"
#include "transfer/full_reply.h"

#include <curl/curl.h>

#include <cstdio>
#include <ctime>
#include <new>
#include <random>
#include <string>

namespace {

// Jitter only spreads retries apart; it needs no strong randomness.
double jitter_unit() {
    static std::minstd_rand generator(std::random_device{}());
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

// Gives the exchange of the attempt that ended back to its empty state; the
// next attempt builds its own body, headers and reader.
void clear_exchange(http_exchange& http) {
    if (http.headers != nullptr) {
        curl_slist_free_all(http.headers);
        http.headers = nullptr;
    }
    http.api_key.reset();
    http.body.reset();
    http.body_len = 0;
    http.body_read = 0;
    http.error_text[0] = '\0';
    http.no_descriptor_free = false;
    http.resp.data.reset();
    http.resp.len = http.resp.cap = 0;
    http.resp.over_limit = false;
    http.retry_after_s.reset();
    http.stream.reset();
    http.stream_response_known = http.stream_paused = false;
    http.stream_frames_noted = http.stream_end_noted = false;
}

}  // namespace

void note_retry_after(client_conn& conn, std::string_view header_value) noexcept {
    if (!conn.retry) return;
    if (std::optional<int64_t> seconds = retry_after_seconds(header_value)) {
        conn.retry->retry_after_s = seconds;
        return;
    }
    try {
        const std::string text(header_value);
        const time_t at = curl_getdate(text.c_str(), nullptr);
        if (at < 0) return;
        const time_t now = time(nullptr);
        conn.retry->retry_after_s = at > now ? static_cast<int64_t>(at - now) : 0;
    } catch (const std::bad_alloc&) {
    }
}

bool retry_instead_of_answering(conn_owner& conn, bool transfer_ok, long http_status) noexcept {
    retry::retry_state& state = *conn->retry;
    retry::attempt_end end;
    end.transfer_failed = !transfer_ok;
    end.http_status = http_status;
    // Frames already queued cannot be taken back: the client has them.
    end.client_has_frame = conn->out.len > 0;
    try {
        state.attempts.push_back({conn->provider, state.current().model, http_status});
    } catch (const std::bad_alloc&) {
        return false;
    }
    state.schedule.attempt_ended();
    if (!retry::attempt_is_retryable(end)) return false;

    const int64_t now_ms = monotonic_ms();
    const retry::next_attempt next =
        retry::plan_next_attempt(state.schedule, state.retry_after_s, state.deadline_ms - now_ms, jitter_unit());
    if (!next.again) return false;

    // The failed attempt counts for its own row, as an error with no tokens.
    record_usage_counts(*conn, 0, 0, nullptr);
    if (debug_mode)
        fprintf(stderr, "[DEBUG] fd=%d attempt %d at %s failed (status %ld): next at %s in %lld ms\n", conn->fd,
                state.schedule.attempts_made(), conn->provider->name, http_status, state.current().row->name,
                static_cast<long long>(next.wait_ms));
    state.wake_at_ms = now_ms + next.wait_ms;
    try {
        retry::retry_wait_add(conn->loop->retry_waits, conn.get());
    } catch (const std::bad_alloc&) {
        return false;  // no room on the list: this failure is the answer
    }
    clear_exchange(conn->http);
    state.retry_after_s.reset();
    conn_set_stage(*conn, conn_stage::waiting_to_retry);
    conn_wait(std::move(conn));
    return true;
}

void leave_retry_wait(client_conn& conn) {
    retry::retry_wait_remove(conn.loop->retry_waits, &conn);
    conn_set_stage(conn, conn_stage::routing);
}
