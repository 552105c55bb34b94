#include "answer/retry_attempts.h"

#include "base/daemon_state.h"
#include "base/json_parse.h"
#include "client/loop_state.h"
#include "client/outcome.h"
#include "client/road_calls.h"
#include "provider/catalogue.h"
#include "answer/answer_stream.h"
#include "usage/usage.h"

#include <curl/curl.h>
#include <json-c/json.h>

#include <cstdio>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace {

// Jitter only spreads retries apart; it needs no strong randomness, and a
// seed from the clock cannot fail.
double jitter_unit() {
    static std::minstd_rand generator(static_cast<std::minstd_rand::result_type>(monotonic_ms()));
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
    // The ended transfer left the engine's pending list (remove_transfer).
}

}  // namespace

JsonPtr attempts_summary(const client_conn& conn, long running_status) {
    const retry::retry_state& state = *conn.retry;
    JsonPtr summary(json_object_new_object());
    JsonPtr attempts(json_object_new_array());
    if (summary == nullptr || attempts == nullptr) return nullptr;
    std::vector<retry::attempt_record> all = state.attempts;
    if (running_status != 0) all.push_back({conn.provider, state.current().model, running_status});
    for (const retry::attempt_record& a : all) {
        json_object* one = json_object_new_object();
        if (one == nullptr || json_object_array_add(attempts.get(), one) != 0) {
            json_object_put(one);
            return nullptr;
        }
        json_object_object_add(one, "provider", json_object_new_string(a.row->name));
        json_object_object_add(one, "model", json_object_new_string(a.model.c_str()));
        json_object_object_add(one, "status", json_object_new_int64(a.status));
    }
    json_object_object_add(summary.get(), "provider", json_object_new_string(conn.provider->name));
    json_object_object_add(summary.get(), "model", json_object_new_string(state.current().model.c_str()));
    json_object_object_add(summary.get(), "attempts", attempts.release());
    return summary;
}

bool add_attempts_to_frame(std::string& frame, const client_conn& conn, long running_status) {
    JsonPtr object(parse_json_text(frame.data(), frame.size()));
    if (object == nullptr || !json_object_is_type(object.get(), json_type_object)) return true;  // no JSON object: left as it is
    JsonPtr summary = attempts_summary(conn, running_status);
    if (summary == nullptr) return false;
    json_object* own = nullptr;
    if (json_object_object_get_ex(object.get(), "divavo", &own) && json_object_is_type(own, json_type_object)) {
        json_object_object_foreach(summary.get(), name, value) json_object_object_add(own, name, json_object_get(value));
    } else {
        json_object_object_add(object.get(), "divavo", summary.release());
    }
    frame = json_object_to_json_string_ext(object.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    return true;
}

bool retry_instead_of_answering(conn_owner& conn, bool transfer_ok, long http_status) noexcept {
    retry::retry_state& state = *conn->retry;
    retry::attempt_end end;
    end.transfer_failed = !transfer_ok;
    end.http_status = http_status;
    // Frames already queued cannot be taken back: the client has them.
    end.client_has_frame = state.answer_framed;
    try {
        state.attempts.push_back({conn->provider, state.current().model, http_status});
    } catch (const std::bad_alloc&) {
        return false;
    }
    state.schedule.attempt_ended();
    // Every attempt counts for its own row. The answer's own path counts a
    // failed transfer in the usage by model only (as an error), so a failed
    // last attempt gets its ledger count here.
    const bool ledger_counts = transfer_ok || (conn->http.stream && conn->http.stream->step() == stream_step::answered);
    const int64_t now_ms = monotonic_ms();
    retry::next_attempt next;
    if (retry::attempt_is_retryable(end))
        next = retry::plan_next_attempt(state.schedule, conn->http.retry_after_s, state.deadline_ms - now_ms,
                                        jitter_unit());
    if (!next.again) {
        if (!ledger_counts) usage_add(conn->provider->name, 0, 0, latency_ms_since(conn->mono_start));
        return false;
    }
    // The answer's path never sees this attempt: an error for its row.
    record_chat_tokens(*conn, 0, 0, chat_tokens{}, true, nullptr);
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
    state.answer_framed = false;
    conn_set_stage(*conn, conn_stage::waiting_to_retry);
    conn_wait(std::move(conn));
    return true;
}

void leave_retry_wait(client_conn& conn) {
    retry::retry_wait_remove(conn.loop->retry_waits, &conn);
    conn_set_stage(conn, conn_stage::routing);
}
