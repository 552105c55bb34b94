#include "dialect/frames/answer_encode.h"

#include "base/json_build.h"
#include "base/utf8_cut.h"
#include "base/utf8_repair.h"

#include <limits>
#include <new>
#include <string_view>
#include <utility>

using namespace json_build;

namespace dialect::frames {

namespace {

// Every error text stays within what the error reply has always held.
constexpr size_t k_max_error_text = 1023;
constexpr std::string_view k_error_prefix = "Provider error: ";

int64_t saturated_sum(int64_t a, int64_t b) {
    int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<int64_t>::max() : sum;
}

// One of the reply's four finish reasons. The providers' own words map as
// they always have (Anthropic's "refusal" is "content_filter"); a word not
// among them, or none, leaves it to the event's reason, where a plain stop
// after tool calls counts as "tool_calls" and a refusal as "stop".
std::string_view finish_reason_for(const canonical::event& e, bool called_tools) {
    static constexpr struct {
        std::string_view provider;
        std::string_view ours;
    } k_words[] = {
        {"stop", "stop"},           {"length", "length"},           {"tool_calls", "tool_calls"},
        {"content_filter", "content_filter"}, {"function_call", "tool_calls"},
        {"end_turn", "stop"},       {"stop_sequence", "stop"},      {"max_tokens", "length"},
        {"tool_use", "tool_calls"}, {"refusal", "content_filter"},
    };
    for (const auto& word : k_words)
        if (word.provider == e.provider_reason) return word.ours;
    switch (e.reason) {
        case canonical::finish::length: return "length";
        case canonical::finish::tool_calls: return "tool_calls";
        case canonical::finish::content_filter: return "content_filter";
        case canonical::finish::refusal: return "stop";
        case canonical::finish::stop: break;
    }
    return called_tools ? "tool_calls" : "stop";
}

void add_count(json_object* usage, const char* name, const std::optional<int64_t>& count) {
    if (count) add(usage, name, json_object_new_int64(*count));
}

// token_in is the whole input: the uncached tokens and the cache's reads and
// writes, present when the provider gave the uncached count.
json_object* usage_object(const canonical::usage& usage) {
    ptr obj(allocated(json_object_new_object()));
    std::optional<int64_t> token_in;
    if (usage.input)
        token_in = saturated_sum(saturated_sum(*usage.input, usage.cache_read.value_or(0)), usage.cache_write.value_or(0));
    add_count(obj.get(), "token_in", token_in);
    add_count(obj.get(), "token_out", usage.output);
    add_count(obj.get(), "token_cached", usage.cache_read);
    add_count(obj.get(), "token_reasoning", usage.reasoning);
    return obj.release();
}

std::string failure_text(const canonical::event& e) {
    // Repaired before the cut, so that the text stays within its bound.
    std::string scratch;
    std::string_view message = utf8_valid_view(e.text, &scratch);
    std::string error(k_error_prefix);
    error.append(message.substr(0, utf8_cut_length(message, k_max_error_text - k_error_prefix.size())));
    ptr obj(allocated(json_object_new_object()));
    add(obj.get(), "error", new_string(error));
    add(obj.get(), "status_code", json_object_new_int64(e.answer_status.value_or(e.status)));
    if (e.retry_after_s) add(obj.get(), "retry_after", json_object_new_int64(*e.retry_after_s));
    return text_of(obj.get());
}

}  // namespace

void stream_encoder::take(const canonical::event& e, std::vector<std::string>* frames) {
    if (ended_) return;
    if (joining_start_) {
        const int held = *joining_start_;
        joining_start_.reset();
        if (e.kind == canonical::event_kind::tool_call_arguments && e.index == held) {
            add_arguments(slot_for(held), e.text, frames);
            return;
        }
        add_arguments(slot_for(held), {}, frames);  // not what was promised: the start goes out alone
    }
    switch (e.kind) {
        case canonical::event_kind::started:
            if (!model_ && !e.model.empty()) model_ = e.model;
            // A stream's frames are the provider's pieces; a whole answer has none.
            if (e.came_whole) deltas_ = false;
            break;
        case canonical::event_kind::text_delta:
            add_text(e.text, R"({"delta":)", &content_, frames);
            break;
        case canonical::event_kind::reasoning_delta:
            add_text(e.text, R"({"reasoning":)", &reasoning_, frames);
            break;
        case canonical::event_kind::tool_call_start: {
            const size_t slot = slot_for(e.index);
            call& record = calls_[slot];
            if (record.id.empty()) record.id = e.id;
            if (record.name.empty()) record.name = e.name;
            // The provider sent the call's first fragment with its start:
            // both go out in one frame, when that fragment comes next.
            if (e.fragment_follows && e.text.empty()) {
                joining_start_ = e.index;
                break;
            }
            add_arguments(slot, e.text, frames);
            break;
        }
        case canonical::event_kind::tool_call_arguments:
            add_arguments(slot_for(e.index), e.text, frames);
            break;
        case canonical::event_kind::usage_report:
            merge_usage(e.counts);
            break;
        case canonical::event_kind::finished:
            end_with_answer(e, frames);
            break;
        case canonical::event_kind::failed:
            end_with_failure(e, frames);
            break;
        case canonical::event_kind::reasoning_signature:
        case canonical::event_kind::redacted_reasoning:
            break;  // these frames have no place for them
    }
}

// {"delta": text} (or {"reasoning": text}) as json-c writes the object,
// without making one: a frame for every piece of text. Bad bytes are replaced
// piece by piece, so that the pieces add up to the full reply's member.
void stream_encoder::add_text(std::string_view text, const char* head, std::string* whole,
                              std::vector<std::string>* frames) {
    if (text.empty()) return;
    std::string scratch;
    text = utf8_valid_view(text, &scratch);
    whole->append(text);
    if (!deltas_) return;
    ptr value(new_string(text));
    size_t quoted_len = 0;
    const char* quoted = json_object_to_json_string_length(value.get(), k_compact, &quoted_len);
    if (quoted == nullptr) throw std::bad_alloc();
    const std::string_view head_text(head);
    std::string frame;
    frame.reserve(head_text.size() + quoted_len + 1);
    frame.append(head_text).append(quoted, quoted_len).push_back('}');
    frames->push_back(std::move(frame));
}

size_t stream_encoder::slot_for(int index) {
    for (size_t i = 0; i < calls_.size(); ++i)
        if (calls_[i].index == index) return i;
    calls_.emplace_back();
    calls_.back().index = index;
    return calls_.size() - 1;
}

void stream_encoder::add_arguments(size_t slot, std::string_view fragment, std::vector<std::string>* frames) {
    std::string scratch;
    fragment = utf8_valid_view(fragment, &scratch);  // as for text: the frames add up to the call
    calls_[slot].arguments.append(fragment);
    if (deltas_) tool_call_frame(slot, fragment, frames);
}

// A call's first frame, and any that brings arguments or an id or name not
// yet sent; the index is the call's place in the reply.
void stream_encoder::tool_call_frame(size_t slot, std::string_view arguments, std::vector<std::string>* frames) {
    call& state = calls_[slot];
    const bool send_id = !state.id_sent && !state.id.empty();
    const bool send_name = !state.name_sent && !state.name.empty();
    if (state.started && !send_id && !send_name && arguments.empty()) return;

    ptr inner(allocated(json_object_new_object()));
    add(inner.get(), "index", json_object_new_int64(static_cast<int64_t>(slot)));
    if (send_id) add(inner.get(), "id", new_string(state.id));
    if (send_name) add(inner.get(), "name", new_string(state.name));
    add(inner.get(), "arguments", new_string(arguments));
    ptr frame(allocated(json_object_new_object()));
    add(frame.get(), "tool_call", inner.release());
    frames->push_back(text_of(frame.get()));
    state.started = true;
    state.id_sent = state.id_sent || send_id;
    state.name_sent = state.name_sent || send_name;
}

// Later reports win, class by class.
void stream_encoder::merge_usage(const canonical::usage& counts) {
    if (counts.input) usage_.input = counts.input;
    if (counts.output) usage_.output = counts.output;
    if (counts.cache_read) usage_.cache_read = counts.cache_read;
    if (counts.cache_write) usage_.cache_write = counts.cache_write;
    if (counts.reasoning) usage_.reasoning = counts.reasoning;
}

// "reasoning" follows "content", so that a reply without it keeps the order
// and bytes it always had.
void stream_encoder::end_with_answer(const canonical::event& e, std::vector<std::string>* frames) {
    ptr obj(allocated(json_object_new_object()));
    if (content_.empty())
        add_null(obj.get(), "content");
    else
        add(obj.get(), "content", new_string(content_));
    if (!reasoning_.empty()) add(obj.get(), "reasoning", new_string(reasoning_));
    if (!calls_.empty()) {
        ptr list(allocated(json_object_new_array()));
        for (const call& c : calls_) {
            ptr item(allocated(json_object_new_object()));
            add(item.get(), "id", new_string(c.id));
            add(item.get(), "type", new_string("function"));
            ptr function(allocated(json_object_new_object()));
            add(function.get(), "name", new_string(c.name));
            add(function.get(), "arguments", new_string(c.arguments));
            add(item.get(), "function", function.release());
            append(list.get(), item.release());
        }
        add(obj.get(), "tool_calls", list.release());
    }
    add(obj.get(), "finish_reason", new_string(finish_reason_for(e, !calls_.empty())));
    add(obj.get(), "usage", usage_object(usage_));
    if (model_) add(obj.get(), "model", new_string(*model_));
    frames->push_back(text_of(obj.get()));
    ended_ = true;
}

void stream_encoder::end_with_failure(const canonical::event& e, std::vector<std::string>* frames) {
    frames->push_back(failure_text(e));
    ended_ = true;
}

std::string encode_answer(const canonical::events& events) {
    stream_encoder encoder;
    encoder.deltas_ = false;
    std::vector<std::string> frames;
    for (const canonical::event& e : events) {
        encoder.take(e, &frames);
        if (encoder.ended()) return std::move(frames.back());
    }
    // Every answer ends in one of the two; events that stop short are no answer.
    canonical::event cut;
    cut.kind = canonical::event_kind::failed;
    cut.text = "the answer ended before its final event";
    encoder.take(cut, &frames);
    return std::move(frames.back());
}

}  // namespace dialect::frames
