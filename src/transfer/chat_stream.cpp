// The dialect-independent half of a streamed answer: feeding bytes through
// the event reader, the frames, and how a stream ends. The two dialects'
// events are read in chat_stream_openai.cpp and chat_stream_anthropic.cpp.
#include "transfer/chat_stream.h"

#include "dialect/error_types.h"

#include "provider/catalogue.h"
#include "engine/capture.h"
#include "base/json_build.h"
#include "base/json_parse.h"
#include "base/utf8_repair.h"

#include <new>
#include <utility>

using namespace json_build;

namespace {

// How much of a body that shows no event, or of an error body, is kept to
// read the provider's message from.
constexpr size_t k_max_raw_len = 64 * 1024;

}  // namespace

chat_stream::chat_stream(provider_dialect dialect) noexcept : dialect_(dialect) {}

void chat_stream::set_response(long http_status, std::optional<int64_t> retry_after_s) noexcept {
    http_status_ = http_status;
    retry_after_s_ = retry_after_s;
}

stream_step chat_stream::feed(const char* bytes, size_t len, std::vector<std::string>* frames) noexcept {
    if (step_ != stream_step::open || len == 0) return step_;
    try {
        body_len_ += len;
        if (body_len_ > k_max_response_len) {
            end_with_failure(transfer_failure("Response body larger than 64 MiB"), frames);
            return step_;
        }
        const std::string_view piece(bytes, len);
        if (http_status_ >= 400) {
            keep_raw(piece);
            return step_;
        }
        if (!saw_event_) keep_raw(piece);
        size_t offset = 0;
        sse_event event;
        while (step_ == stream_step::open && events_.next(piece, &offset, &event)) {
            if (!saw_event_) {
                saw_event_ = true;
                std::string().swap(raw_);
            }
            take_event(event, frames);
        }
        if (step_ == stream_step::open && events_.too_large())
            end_with_failure(provider_failure("stream event larger than 4 MiB", http_status_, std::nullopt), frames);
    } catch (const std::bad_alloc&) {
        step_ = stream_step::failed;
        out_of_memory_ = true;
    }
    return step_;
}

stream_step chat_stream::finish(const char* transfer_error, std::vector<std::string>* frames) noexcept {
    if (step_ != stream_step::open) return step_;
    try {
        if (transfer_error != nullptr)
            end_with_failure(transfer_failure(transfer_error), frames);
        else
            end_at_close(frames);
    } catch (const std::bad_alloc&) {
        step_ = stream_step::failed;
        out_of_memory_ = true;
    }
    return step_;
}

void chat_stream::take_event(const sse_event& event, std::vector<std::string>* frames) {
    if (dialect_ != provider_dialect::anthropic && event.data == "[DONE]") {
        if (!provider_reason_)
            return end_with_failure(
                provider_failure("the answer stream ended without a finish reason", http_status_, std::nullopt),
                frames);
        return end_with_answer(frames);
    }
    ptr parsed(parse_json_bytes(event.data.data(), event.data.size()));
    if (event.name == "error") return end_with_error_event(parsed.get(), event.data, frames);
    if (!json_object_is_type(parsed.get(), json_type_object))
        return end_with_failure(provider_failure("unreadable stream event", http_status_, std::nullopt), frames);
    if (dialect_ == provider_dialect::anthropic)
        take_anthropic_event(parsed.get(), frames);
    else
        take_openai_chunk(parsed.get(), frames);
}

void chat_stream::add_text(std::string_view text, std::vector<std::string>* frames) {
    add_piece(text, R"({"delta":)", &answer_.content, frames);
}

void chat_stream::add_reasoning(std::string_view text, std::vector<std::string>* frames) {
    add_piece(text, R"({"reasoning":)", &answer_.reasoning, frames);
}

// {"delta": text} (or {"reasoning": text}) as json-c writes the object,
// without making one: a frame for every piece of text. Bad bytes are replaced
// piece by piece, so that the pieces add up to the full reply's member.
void chat_stream::add_piece(std::string_view text, std::string_view head, std::string* whole,
                            std::vector<std::string>* frames) {
    if (text.empty()) return;
    std::string scratch;
    text = utf8_valid_view(text, &scratch);
    whole->append(text);
    ptr value(new_string(text));
    size_t quoted_len = 0;
    const char* quoted = json_object_to_json_string_length(value.get(), k_compact, &quoted_len);
    if (quoted == nullptr) throw std::bad_alloc();
    std::string frame;
    frame.reserve(head.size() + quoted_len + 1);
    frame.append(head).append(quoted, quoted_len).push_back('}');
    frames->push_back(std::move(frame));
}

size_t chat_stream::add_tool_call() {
    answer_.tool_calls.emplace_back();
    slots_.emplace_back();
    return slots_.size() - 1;
}

void chat_stream::add_arguments(size_t slot, std::string_view fragment, std::vector<std::string>* frames) {
    std::string scratch;
    fragment = utf8_valid_view(fragment, &scratch);  // as for text: the frames add up to the call
    answer_.tool_calls[slot].arguments.append(fragment);
    tool_call_frame(slot, fragment, frames);
}

void chat_stream::tool_call_frame(size_t slot, std::string_view arguments, std::vector<std::string>* frames) {
    tool_slot& state = slots_[slot];
    const full_tool_call& call = answer_.tool_calls[slot];
    const bool send_id = !state.id_sent && !call.id.empty();
    const bool send_name = !state.name_sent && !call.name.empty();
    if (state.started && !send_id && !send_name && arguments.empty()) return;

    ptr inner(allocated(json_object_new_object()));
    add(inner.get(), "index", json_object_new_int64(static_cast<int64_t>(slot)));
    if (send_id) add(inner.get(), "id", new_string(call.id));
    if (send_name) add(inner.get(), "name", new_string(call.name));
    add(inner.get(), "arguments", new_string(arguments));
    ptr frame(allocated(json_object_new_object()));
    add(frame.get(), "tool_call", inner.release());
    frames->push_back(text_of(frame.get()));
    state.started = true;
    state.id_sent = state.id_sent || send_id;
    state.name_sent = state.name_sent || send_name;
}

void chat_stream::end_with_answer(std::vector<std::string>* frames) {
    if (dialect_ == provider_dialect::anthropic) {
        answer_.usage = anthropic_counts_.totals();
        // Blocks the stream never closed.
        for (size_t i = 0; i < slots_.size(); ++i) complete_tool_input(i, frames);
    }
    std::optional<std::string_view> reason;
    if (provider_reason_) reason = *provider_reason_;
    answer_.finish_reason = mapped_finish_reason(reason, !answer_.tool_calls.empty());
    frames->push_back(full_answer_text(answer_));
    step_ = stream_step::answered;
}

void chat_stream::end_with_failure(full_failure failure, std::vector<std::string>* frames) {
    failure_ = std::move(failure);
    frames->push_back(full_failure_text(failure_));
    step_ = stream_step::failed;
}

void chat_stream::end_with_error_event(json_object* parsed, std::string_view data, std::vector<std::string>* frames) {
    json_object* error = member(parsed, "error");
    long status = 0;
    if (auto type = string_member(error, "type")) status = dialect::status_of_error_type(*type);
    if (auto code = count_member(error, "code"); status == 0 && code && *code >= 400 && *code <= 599)
        status = static_cast<long>(*code);
    if (status == 0) status = http_status_;
    end_with_failure(provider_failure(provider_error_message(parsed, data, status), status, std::nullopt), frames);
}

// The body ended cleanly without the stream's final event. A body that never
// showed an event may be a whole answer or an error object sent instead of a
// stream; an error body is read for the provider's message.
void chat_stream::end_at_close(std::vector<std::string>* frames) {
    if (http_status_ >= 400 || !saw_event_) {
        ptr parsed(raw_cut_ ? nullptr : parse_json_bytes(raw_.data(), raw_.size()));
        if (http_status_ >= 400 || json_object_is_type(parsed.get(), json_type_object)) {
            full_outcome outcome = full_outcome_from_body(dialect_, http_status_, parsed.get(), raw_, retry_after_s_);
            if (!outcome.ok) return end_with_failure(std::move(outcome.failure), frames);
            answer_ = std::move(outcome.answer);
            frames->push_back(full_answer_text(answer_));
            step_ = stream_step::answered;
            return;
        }
    }
    end_with_failure(provider_failure("the answer stream ended before its final event", http_status_, std::nullopt),
                     frames);
}

void chat_stream::keep_raw(std::string_view bytes) {
    if (raw_cut_) return;
    if (raw_.size() + bytes.size() > k_max_raw_len) {
        raw_cut_ = true;
        bytes = bytes.substr(0, k_max_raw_len - raw_.size());
    }
    raw_.append(bytes);
}
