// What the answer path keeps per full-mode chat while its answer comes in:
// the provider's bytes in, the client's frames out, and at the end the
// answer or the failure that the ledger and the journal record. The
// formatted_answer stands behind it (the row's decoder and the client
// format's encoder, divavo's own frames when no format is named). The stream
// relay and the completion drive it the same way, whole or streamed:
//   on the first body byte:   set_response(http_status, retry_after);
//   for each piece:           feed(bytes, len, &frames);  queue frames
//   when libcurl is done:     finish(ok ? nullptr : error_text, &frames);  queue frames
// Once step() is no longer `open` the last frame has been given and further
// calls add nothing.
#pragma once

#include "answer/answer_record.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

enum class stream_step : unsigned char {
    open,      // more is to come
    answered,  // the answer's last frame was given
    failed,    // the error frame was the last frame (none when memory ran out)
};

class answer_stream {
public:
    virtual ~answer_stream() = default;

    // The response's status and Retry-After seconds, known once its headers
    // are in; a status of 400 or more makes the body an error body.
    virtual void set_response(long http_status, std::optional<int64_t> retry_after_s) noexcept = 0;

    // A piece of the response body; appends the frames it completes.
    virtual stream_step feed(const char* bytes, size_t len, std::vector<std::string>* frames) noexcept = 0;

    // The transfer has ended: `transfer_error` is null when libcurl reported
    // success, else its error text. Appends the last frame if not given yet.
    virtual stream_step finish(const char* transfer_error, std::vector<std::string>* frames) noexcept = 0;

    stream_step step() const noexcept { return step_; }
    // What the ledger and the journal record once the stream has ended:
    // ledger_tokens_of(answer()), answer().content, failure().error.
    const full_answer& answer() const noexcept { return answer_; }
    const full_failure& failure() const noexcept { return failure_; }
    // The answer moved out, for a record about to go: nothing reads it after.
    full_answer take_answer() noexcept { return std::move(answer_); }
    bool out_of_memory() const noexcept { return out_of_memory_; }
    // Body bytes fed so far: what the answer's text held, even when the
    // stream ended with an error frame.
    uint64_t body_len() const noexcept { return body_len_; }

protected:
    stream_step step_ = stream_step::open;
    bool out_of_memory_ = false;
    uint64_t body_len_ = 0;
    full_answer answer_;
    full_failure failure_;
};
