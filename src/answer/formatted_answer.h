// The answer of a full-mode chat whose request named a format: the
// provider's answer read by its dialect's decoder into canonical events, and
// those written by the client format's encoder, whole or frame by frame.
// Whole answers and streams take one path: a whole answer is fed once, as
// libcurl gathered it, and its events are written as one reply at the end.
// Along the way the events are added up into the answer the ledger and the
// journal record, as for divavo's own frames.
#pragma once

#include "dialect/dialect_table.h"
#include "answer/answer_stream.h"

#include <memory>

class formatted_answer final : public answer_stream {
public:
    // `streamed`: the provider streams and each event's frames go out as
    // they come; else the body is fed once, whole.
    formatted_answer(const dialect::provider_row& provider, const dialect::client_row& client,
                     dialect::answer_wishes wishes, bool streamed);

    void set_response(long http_status, std::optional<int64_t> retry_after_s) noexcept override;
    stream_step feed(const char* bytes, size_t len, std::vector<std::string>* frames) noexcept override;
    stream_step finish(const char* transfer_error, std::vector<std::string>* frames) noexcept override;

private:
    void take(canonical::events&& events, std::vector<std::string>* frames);
    void add_up(const canonical::event& e);
    void fail(long status, std::string_view message, std::vector<std::string>* frames);

    const dialect::provider_row& provider_;
    const dialect::client_row& client_;
    dialect::answer_wishes wishes_;
    std::unique_ptr<dialect::answer_stream_decoder> decoder_;  // streamed only
    std::unique_ptr<dialect::answer_stream_encoder> encoder_;  // streamed only
    canonical::events whole_;  // a whole answer's events, written at its end
    canonical::events pieces_;  // a stream's events of the current piece (kept for its capacity)
    bool fed_ = false;
    long http_status_ = 200;
    std::optional<int64_t> retry_after_s_;
    canonical::usage counts_;
};
