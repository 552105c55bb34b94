#include "answer/full_completion.h"

#include "base/daemon_state.h"
#include "base/owned_memory.h"
#include "client/outcome.h"
#include "provider/catalogue.h"
#include "engine/capture.h"
#include "answer/answer_stream.h"
#include "answer/answer_record.h"
#include "answer/usage_classes.h"
#include "answer/retry_attempts.h"

#include <json-c/json.h>

#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// The journal's usage object for the full reply's counts; null when it has
// neither (or without memory: the journal never stops a request).
JsonPtr full_journal_usage(const full_usage& usage) {
    if (!log_mode || (!usage.token_in && !usage.token_out)) return nullptr;
    JsonPtr in(usage.token_in ? json_object_new_int64(*usage.token_in) : nullptr);
    JsonPtr out(usage.token_out ? json_object_new_int64(*usage.token_out) : nullptr);
    return journal_usage(in.get(), out.get());
}

// The answer's last frame: its reader has it, whether the answer was
// streamed or is read whole now (its body goes to the reader at once).
// Returns false when memory ran out; *outcome tells what was answered.
bool queue_last_frame(client_conn& conn, bool transfer_ok, long http_status, full_outcome* outcome) {
    http_exchange& http = conn.http;
    answer_stream& stream = *http.stream;
    // No body byte came (an error status with an empty body, say).
    if (!http.stream_response_known) stream.set_response(http_status, http.retry_after_s);
    std::vector<std::string> frames;
    if (http.shape == reply_shape::full && transfer_ok && http.resp.data)
        stream.feed(http.resp.data.get(), http.resp.len, &frames);
    stream.finish(transfer_ok ? nullptr : http.error_text, &frames);
    if (stream.out_of_memory()) return false;
    if (conn.retry && !frames.empty() && !add_attempts_to_frame(frames.back(), conn)) return false;
    for (const std::string& frame : frames)
        if (!frame_queue(conn.out, frame.data(), frame.size())) return false;
    outcome->ok = stream.step() == stream_step::answered;
    outcome->answer = stream.take_answer();  // the record goes once this answer is out
    outcome->failure = stream.failure();
    return true;
}

// The ledger's counts of a full-mode chat. A streamed answer whose last
// frame went out is counted, whatever became of its transfer after it: the
// client has the whole answer, usage included, and the journal line says so.
void count_full_outcome(const client_conn& conn, bool transfer_ok, const full_outcome& outcome) {
    if (!transfer_ok && !outcome.ok) return record_failed_chat(conn);
    const ledger_tokens tokens = outcome.ok ? ledger_tokens_of(outcome.answer) : ledger_tokens{};
    record_chat_tokens(conn, tokens.in, tokens.out, outcome.ok ? chat_tokens_of(outcome.answer.usage) : chat_tokens{},
                       !outcome.ok, outcome.ok ? "[DEBUG] Usage: %s +%llu in / +%llu out / %llums\n" : nullptr);
}

}  // namespace

void settle_stream_of_leaving_client(client_conn& conn, long http_status) noexcept {
    if (conn.http.stream == nullptr || conn.http.stream->step() == stream_step::open) return;
    const answer_stream& stream = *conn.http.stream;
    later_journal_line line;
    try {
        full_outcome outcome;
        outcome.ok = stream.step() == stream_step::answered;
        outcome.answer = stream.answer();
        outcome.failure = stream.failure();
        count_full_outcome(conn, true, outcome);
        JsonPtr usage = outcome.ok ? full_journal_usage(outcome.answer.usage) : nullptr;
        std::string response = outcome.ok ? outcome.answer.content : outcome.failure.error;
        line = take_journal_line(conn, std::move(response), static_cast<int>(http_status), std::move(usage));
        if (line.wanted && outcome.ok) line.tool_calls.reset(journal_tool_calls(outcome.answer.tool_calls));
        if (line.wanted && conn.retry) line.divavo = attempts_summary(conn, http_status);
    } catch (const std::bad_alloc&) {
        line = take_journal_line(conn, std::string(), static_cast<int>(http_status), nullptr);
        return write_journal_line(line, "Failed to allocate memory");
    }
    write_journal_line(line);
}

void answer_full_transfer(conn_owner conn, bool transfer_ok, long http_status) noexcept {
    if (conn->retry && retry_instead_of_answering(conn, transfer_ok, http_status)) return;
    if (!transfer_ok && conn->http.resp.over_limit)
        snprintf(conn->http.error_text, sizeof conn->http.error_text, "Response body larger than %llu MiB",
                 static_cast<unsigned long long>(k_max_response_len >> 20));
    if (debug_mode && !transfer_ok) fprintf(stderr, "[ERR] Curl: %s\n", conn->http.error_text);
    const int status_code = static_cast<int>(http_status);
    later_journal_line line;
    try {
        full_outcome outcome;
        if (!queue_last_frame(*conn, transfer_ok, http_status, &outcome)) throw std::bad_alloc();
        // As for plain chats, a failed transfer counts in the ledger only
        // when its answer had come whole.
        count_full_outcome(*conn, transfer_ok, outcome);
        JsonPtr usage = outcome.ok ? full_journal_usage(outcome.answer.usage) : nullptr;
        std::string response = outcome.ok ? std::move(outcome.answer.content) : std::move(outcome.failure.error);
        line = take_journal_line(*conn, std::move(response), status_code, std::move(usage));
        if (line.wanted && outcome.ok) line.tool_calls.reset(journal_tool_calls(outcome.answer.tool_calls));
        if (line.wanted && conn->retry) line.divavo = attempts_summary(*conn);
    } catch (const std::bad_alloc&) {
        // No memory for this connection's last frame: it alone ends, without it.
        if (debug_mode) fprintf(stderr, "[ERR] Failed to allocate memory for the reply to fd=%d\n", conn->fd);
        line = take_journal_line(*conn, std::string(), status_code, nullptr);
        conn.reset();
        write_journal_line(line, "Failed to allocate memory");
        return;
    }
    conn_flush(std::move(conn));
    write_journal_line(line);
}
