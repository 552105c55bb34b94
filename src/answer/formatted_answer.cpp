#include "answer/formatted_answer.h"

#include "transfer/capture.h"

#include <limits>
#include <new>
#include <string_view>
#include <utility>

namespace {

// The finish reason the journal and the ledger's debug line know.
const char* finish_reason_name(canonical::finish reason) {
    switch (reason) {
        case canonical::finish::stop: return "stop";
        case canonical::finish::length: return "length";
        case canonical::finish::tool_calls: return "tool_calls";
        case canonical::finish::content_filter:
        case canonical::finish::refusal: return "content_filter";
    }
    return "stop";
}

int64_t saturated_sum(int64_t a, int64_t b) {
    int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<int64_t>::max() : sum;
}

void merge(canonical::usage* into, const canonical::usage& from) {
    if (from.input) into->input = from.input;
    if (from.output) into->output = from.output;
    if (from.cache_read) into->cache_read = from.cache_read;
    if (from.cache_write) into->cache_write = from.cache_write;
    if (from.reasoning) into->reasoning = from.reasoning;
}

// The counts as full mode has always kept them: token_in every input token,
// cache reads and writes included, as they are billed; none without the
// provider's input count.
full_usage full_usage_of(const canonical::usage& counts) {
    full_usage usage;
    if (counts.input)
        usage.token_in = saturated_sum(saturated_sum(*counts.input, counts.cache_read.value_or(0)),
                                       counts.cache_write.value_or(0));
    usage.token_out = counts.output;
    usage.token_cached = counts.cache_read;
    usage.token_reasoning = counts.reasoning;
    usage.token_cache_write = counts.cache_write;
    return usage;
}

}  // namespace

formatted_answer::formatted_answer(const dialect::provider_row& provider, const dialect::client_row& client,
                                   dialect::answer_wishes wishes, bool streamed)
    : provider_(provider), client_(client), wishes_(std::move(wishes)) {
    if (!streamed) return;
    decoder_ = provider_.new_stream_decoder();
    encoder_ = client_.new_stream_encoder(wishes_);
}

void formatted_answer::set_response(long http_status, std::optional<int64_t> retry_after_s) noexcept {
    http_status_ = http_status;
    retry_after_s_ = retry_after_s;
    if (decoder_) decoder_->set_response(http_status, retry_after_s);
}

stream_step formatted_answer::feed(const char* bytes, size_t len, std::vector<std::string>* frames) noexcept {
    if (step_ != stream_step::open || len == 0) return step_;
    try {
        body_len_ += len;
        const std::string_view piece(bytes, len);
        canonical::events events;
        if (decoder_ == nullptr) {
            fed_ = true;
            events = provider_.decode_answer(http_status_, piece, retry_after_s_);
        } else if (body_len_ > k_max_response_len) {
            fail(0, "Response body larger than 64 MiB", frames);
            return step_;
        } else {
            // A stream's pieces reuse one list of events, each taken in place.
            pieces_.clear();
            decoder_->feed(piece, &pieces_);
            take(std::move(pieces_), frames);
            return step_;
        }
        take(std::move(events), frames);
    } catch (const std::bad_alloc&) {
        step_ = stream_step::failed;
        out_of_memory_ = true;
    }
    return step_;
}

stream_step formatted_answer::finish(const char* transfer_error, std::vector<std::string>* frames) noexcept {
    if (step_ != stream_step::open) return step_;
    try {
        canonical::events events;
        if (decoder_ != nullptr)
            decoder_->finish(transfer_error, &events);
        else if (transfer_error != nullptr)
            fail(0, transfer_error, frames);
        else if (!fed_)  // no body byte came: an empty body is no answer either
            events = provider_.decode_answer(http_status_, {}, retry_after_s_);
        take(std::move(events), frames);
        // Every decoder ends each answer; should one not, the client still
        // gets a last frame.
        if (step_ == stream_step::open) fail(http_status_, "the answer ended before its final event", frames);
    } catch (const std::bad_alloc&) {
        step_ = stream_step::failed;
        out_of_memory_ = true;
    }
    return step_;
}

// A whole answer's events are kept (moved, not copied) until its end writes them.
void formatted_answer::take(canonical::events&& events, std::vector<std::string>* frames) {
    if (encoder_ == nullptr && whole_.empty()) {
        // The usual whole answer: all its events at once, written as they came.
        // Its text goes to the journal's record once the reply is written,
        // moved where it came in one piece.
        whole_ = std::move(events);
        for (const canonical::event& e : whole_) {
            if (e.kind != canonical::event_kind::text_delta) add_up(e);
            if (step_ != stream_step::open) break;
        }
        if (step_ == stream_step::open) return;
        frames->push_back(client_.encode_answer(whole_, wishes_));
        for (canonical::event& e : whole_) {
            if (e.kind != canonical::event_kind::text_delta) continue;
            if (answer_.content.empty())
                answer_.content = std::move(e.text);
            else
                answer_.content.append(e.text);
        }
        return;
    }
    const bool text_kept = encoder_ != nullptr && encoder_->keeps_text();
    for (canonical::event& e : events) {
        if (step_ != stream_step::open) return;
        if (!(text_kept && e.kind == canonical::event_kind::text_delta)) add_up(e);
        if (encoder_ != nullptr)
            encoder_->take(e, frames);
        else
            whole_.push_back(std::move(e));
        if (step_ == stream_step::open) continue;
        if (encoder_ == nullptr)
            frames->push_back(client_.encode_answer(whole_, wishes_));
        else if (text_kept)
            answer_.content = encoder_->take_text();
    }
}

void formatted_answer::add_up(const canonical::event& e) {
    switch (e.kind) {
        case canonical::event_kind::started:
            if (!e.model.empty()) answer_.model = e.model;
            return;
        case canonical::event_kind::text_delta: answer_.content.append(e.text); return;
        case canonical::event_kind::reasoning_delta:  // not journalled
        case canonical::event_kind::reasoning_signature:
        case canonical::event_kind::redacted_reasoning: return;
        case canonical::event_kind::tool_call_start:
            if (e.index < 0) return;
            if (static_cast<size_t>(e.index) >= answer_.tool_calls.size())
                answer_.tool_calls.resize(static_cast<size_t>(e.index) + 1);
            answer_.tool_calls[static_cast<size_t>(e.index)] = {e.id, e.name, e.text};
            return;
        case canonical::event_kind::tool_call_arguments:
            if (e.index >= 0 && static_cast<size_t>(e.index) < answer_.tool_calls.size())
                answer_.tool_calls[static_cast<size_t>(e.index)].arguments.append(e.text);
            return;
        case canonical::event_kind::usage_report: merge(&counts_, e.counts); return;
        case canonical::event_kind::finished:
            answer_.finish_reason = finish_reason_name(e.reason);
            answer_.usage = full_usage_of(counts_);
            step_ = stream_step::answered;
            return;
        case canonical::event_kind::failed:
            failure_ = provider_failure(e.text, e.status, e.retry_after_s);
            step_ = stream_step::failed;
            return;
    }
}

void formatted_answer::fail(long status, std::string_view message, std::vector<std::string>* frames) {
    canonical::event failed;
    failed.kind = canonical::event_kind::failed;
    failed.status = status;
    failed.text = message;
    take(canonical::events{std::move(failed)}, frames);
}
