#include "dialect/responses/answer_decode.h"

#include "base/json_build.h"
#include "base/json_parse.h"
#include "base/utf8_repair.h"

#include <cstring>

using namespace json_build;

namespace dialect::responses {
namespace {

// Enough of an error body to find the provider's message in.
constexpr size_t k_max_raw_len = 64 * 1024;

canonical::event event_of(canonical::event_kind kind) {
    canonical::event e;
    e.kind = kind;
    return e;
}

// A text event, its bytes made valid UTF-8 piece by piece so that the deltas add up.
void push_text(canonical::event_kind kind, std::string_view text, canonical::events* out, int index = 0) {
    if (text.empty() && kind != canonical::event_kind::reasoning_signature) return;
    canonical::event e = event_of(kind);
    std::string scratch;
    e.text.assign(utf8_valid_view(text, &scratch));
    e.index = index;
    out->push_back(std::move(e));
}

// The status an error code in a stream that began with 200 stands for.
long status_of_code(std::string_view code) {
    static constexpr struct {
        std::string_view code;
        long status;
    } k_statuses[] = {
        {"rate_limit_exceeded", 429}, {"server_error", 500}, {"invalid_prompt", 400},
        {"insufficient_quota", 429},  {"context_length_exceeded", 400},
    };
    for (const auto& entry : k_statuses)
        if (entry.code == code) return entry.status;
    return 0;
}

std::string error_message(json_object* parsed, std::string_view body, long status) {
    json_object* error = member(parsed, "error");
    if (auto text = string_member(error, "message")) return std::string(*text);
    if (json_object_is_type(error, json_type_string)) return std::string(string_view_of(error));
    if (auto text = string_member(parsed, "message")) return std::string(*text);
    if (error != nullptr) return text_of(error);
    if (!body.empty()) return std::string(body);
    return "HTTP status " + std::to_string(status) + " with an empty body";
}

canonical::usage usage_of(json_object* usage) {
    canonical::usage counts;
    std::optional<int64_t> input = count_member(usage, "input_tokens");
    std::optional<int64_t> cached =
        count_member(typed_member(usage, "input_tokens_details", json_type_object), "cached_tokens");
    if (input) counts.input = cached && *cached <= *input ? *input - *cached : *input;
    counts.cache_read = cached;
    counts.output = count_member(usage, "output_tokens");
    counts.reasoning = count_member(typed_member(usage, "output_tokens_details", json_type_object), "reasoning_tokens");
    return counts;
}

// The text parts of a message item, or of a reasoning item's summary or content.
std::string joined_texts(json_object* parts, const char* text_member, std::string_view separator) {
    std::string text;
    size_t n = parts ? json_object_array_length(parts) : 0;
    for (size_t i = 0; i < n; ++i) {
        std::optional<std::string_view> piece = string_member(json_object_array_get_idx(parts, i), text_member);
        if (!piece) continue;
        if (!text.empty()) text.append(separator);
        text.append(*piece);
    }
    return text;
}

}  // namespace

void answer_reader::ensure_started(json_object* response, canonical::events* out) {
    if (started_) return;
    started_ = true;
    canonical::event e = event_of(canonical::event_kind::started);
    e.id.assign(string_member(response, "id").value_or(""));
    e.model.assign(string_member(response, "model").value_or(""));
    out->push_back(std::move(e));
}

// An event names its item by id, by output index or both: the id decides
// where both are known, so that neither alone tells two items apart wrongly.
answer_reader::item_state& answer_reader::item_for(json_object* event, json_object* item) {
    std::optional<int64_t> index = count_member(event, "output_index");
    std::optional<std::string_view> id = string_member(event, "item_id");
    if (!id) id = string_member(item, "id");
    if (id && id->empty()) id.reset();
    item_state* found = nullptr;
    for (item_state& state : items_) {
        if (id && !state.id.empty() ? state.id == *id : index && state.output_index == *index) {
            found = &state;
            break;
        }
    }
    if (found == nullptr) {
        items_.emplace_back();
        found = &items_.back();
    }
    if (found->id.empty() && id) found->id.assign(*id);
    if (found->output_index < 0 && index) found->output_index = *index;
    return *found;
}

void answer_reader::item_added(item_state& state, json_object* item, canonical::events* out) {
    if (string_member(item, "type") != "function_call" || state.call_index >= 0) return;
    state.call_index = calls_++;
    canonical::event e = event_of(canonical::event_kind::tool_call_start);
    e.index = state.call_index;
    e.id.assign(string_member(item, "call_id").value_or(string_member(item, "id").value_or("")));
    e.name.assign(string_member(item, "name").value_or(""));
    out->push_back(std::move(e));
}

void answer_reader::item_done(item_state& state, json_object* item, canonical::events* out) {
    std::optional<std::string_view> type = string_member(item, "type");
    if (type == "message") {
        json_object* content = typed_member(item, "content", json_type_array);
        size_t n = content ? json_object_array_length(content) : 0;
        for (size_t i = 0; i < n; ++i) {
            json_object* part = json_object_array_get_idx(content, i);
            if (string_member(part, "type") == "refusal") {
                refused_ = true;
                if (!state.content_seen) push_text(canonical::event_kind::text_delta, string_member(part, "refusal").value_or(""), out);
            } else if (!state.content_seen) {
                push_text(canonical::event_kind::text_delta, string_member(part, "text").value_or(""), out);
            }
        }
    } else if (type == "function_call") {
        item_added(state, item, out);
        if (!state.content_seen) {
            json_object* arguments = member(item, "arguments");
            std::string text = json_object_is_type(arguments, json_type_string) ? std::string(string_view_of(arguments))
                               : arguments ? text_of(arguments)
                                           : std::string();
            push_text(canonical::event_kind::tool_call_arguments, text, out, state.call_index);
        }
    } else if (type == "reasoning") {
        if (!state.content_seen) {
            std::string text = joined_texts(typed_member(item, "summary", json_type_array), "text", "\n\n");
            if (text.empty()) text = joined_texts(typed_member(item, "content", json_type_array), "text", "\n\n");
            push_text(canonical::event_kind::reasoning_delta, text, out);
        }
        std::optional<std::string_view> encrypted = string_member(item, "encrypted_content");
        if (encrypted && !encrypted->empty()) push_text(canonical::event_kind::reasoning_signature, *encrypted, out);
    }
    // Built-in tools' items (web_search_call, ...) have no canonical form.
    state.content_seen = true;
}

void answer_reader::reasoning_delta(item_state& state, json_object* event, canonical::events* out) {
    std::optional<std::string_view> delta = string_member(event, "delta");
    if (!delta || delta->empty()) return;
    int64_t part = count_member(event, "summary_index").value_or(count_member(event, "content_index").value_or(0));
    if (state.content_seen && part != state.last_part) push_text(canonical::event_kind::reasoning_delta, "\n\n", out);
    state.last_part = part;
    state.content_seen = true;
    push_text(canonical::event_kind::reasoning_delta, *delta, out);
}

void answer_reader::fail(long status, std::string_view message, canonical::events* out) {
    if (ended_) return;
    ended_ = true;
    canonical::event e = event_of(canonical::event_kind::failed);
    e.status = status;
    std::string scratch;
    e.text.assign(utf8_valid_view(message, &scratch));
    if (status >= 400) e.retry_after_s = retry_after_s_;
    out->push_back(std::move(e));
}

void answer_reader::failed_response(json_object* response, canonical::events* out) {
    json_object* error = member(response, "error");
    long status = status_of_code(string_member(error, "code").value_or(""));
    fail(status ? status : http_status_, string_member(error, "message").value_or("the response failed"), out);
}

void answer_reader::error_event(json_object* event, canonical::events* out) {
    // {"type":"error","code","message","param"}; some servers nest it in "error".
    json_object* error = typed_member(event, "error", json_type_object);
    if (error == nullptr) error = event;
    std::optional<std::string_view> code = string_member(error, "code");
    long status = status_of_code(code.value_or(""));
    if (auto n = count_member(error, "code"); status == 0 && n && *n >= 400 && *n <= 599) status = static_cast<long>(*n);
    fail(status ? status : http_status_, string_member(error, "message").value_or(code.value_or("stream error")), out);
}

// response.completed or response.incomplete: the usage, then the finish.
void answer_reader::end(json_object* response, canonical::events* out) {
    ensure_started(response, out);
    if (json_object* usage = typed_member(response, "usage", json_type_object)) {
        canonical::event e = event_of(canonical::event_kind::usage_report);
        e.counts = usage_of(usage);
        out->push_back(std::move(e));
    }
    canonical::event e = event_of(canonical::event_kind::finished);
    std::string_view status = string_member(response, "status").value_or("completed");
    std::optional<std::string_view> why =
        string_member(typed_member(response, "incomplete_details", json_type_object), "reason");
    if (status == "incomplete") {
        e.reason = why == "content_filter" ? canonical::finish::content_filter : canonical::finish::length;
        e.provider_reason.assign(why.value_or("incomplete"));
    } else {
        e.reason = refused_ ? canonical::finish::refusal : calls_ > 0 ? canonical::finish::tool_calls : canonical::finish::stop;
        e.provider_reason.assign(status);
    }
    ended_ = true;
    out->push_back(std::move(e));
}

void answer_reader::take_response(json_object* response, canonical::events* out) {
    std::optional<std::string_view> status = string_member(response, "status");
    if (status == "failed" || member(response, "error") != nullptr) return failed_response(response, out);
    ensure_started(response, out);
    json_object* output = typed_member(response, "output", json_type_array);
    size_t n = output ? json_object_array_length(output) : 0;
    for (size_t i = 0; i < n; ++i) {
        json_object* item = json_object_array_get_idx(output, i);
        item_state state;
        item_done(state, item, out);
    }
    end(response, out);
}

void answer_reader::take_event(json_object* event, canonical::events* out) {
    if (ended_) return;
    std::string_view type = string_member(event, "type").value_or("");
    json_object* response = typed_member(event, "response", json_type_object);
    json_object* item = typed_member(event, "item", json_type_object);
    if (type == "response.created" || type == "response.in_progress") {
        ensure_started(response, out);
    } else if (type == "response.completed" || type == "response.incomplete") {
        end(response, out);
    } else if (type == "response.failed") {
        failed_response(response, out);
    } else if (type == "error") {
        error_event(event, out);
    } else if (type == "response.output_item.added") {
        ensure_started(nullptr, out);
        item_added(item_for(event, item), item, out);
    } else if (type == "response.output_item.done") {
        ensure_started(nullptr, out);
        item_done(item_for(event, item), item, out);
    } else if (type == "response.output_text.delta" || type == "response.refusal.delta") {
        ensure_started(nullptr, out);
        item_state& state = item_for(event, item);
        state.content_seen = true;
        if (type == "response.refusal.delta") refused_ = true;
        push_text(canonical::event_kind::text_delta, string_member(event, "delta").value_or(""), out);
    } else if (type == "response.function_call_arguments.delta") {
        ensure_started(nullptr, out);
        item_state& state = item_for(event, item);
        if (state.call_index < 0) {  // a call whose item was never announced
            ptr bare(allocated(json_object_new_object()));
            add(bare.get(), "type", new_string("function_call"));
            item_added(state, bare.get(), out);
        }
        state.content_seen = true;
        push_text(canonical::event_kind::tool_call_arguments, string_member(event, "delta").value_or(""), out,
                  state.call_index);
    } else if (type == "response.reasoning_summary_text.delta" || type == "response.reasoning_text.delta") {
        ensure_started(nullptr, out);
        reasoning_delta(item_for(event, item), event, out);
    }
    // The rest (content_part, .done of texts and arguments, annotations, built-in tools'
    // progress) repeat what the deltas and the done items carry.
}

canonical::events decode_answer(long http_status, std::string_view body, std::optional<int64_t> retry_after_s) {
    canonical::events out;
    answer_reader reader(http_status, retry_after_s);
    ptr parsed(parse_json_bytes(body.data(), body.size()));
    json_object* answer = parsed.get();
    if (http_status >= 400 || !json_object_is_type(answer, json_type_object))
        reader.fail(http_status, error_message(answer, body, http_status), &out);
    else if (string_member(answer, "object") != "response" && member(answer, "output") == nullptr &&
             member(answer, "error") == nullptr)
        reader.fail(http_status, "the answer is not a Responses object", &out);
    else
        reader.take_response(answer, &out);
    return out;
}

void stream_decoder::set_response(long http_status, std::optional<int64_t> retry_after_s) {
    http_status_ = http_status;
    retry_after_s_ = retry_after_s;
    reader_ = answer_reader(http_status, retry_after_s);
}

void stream_decoder::keep_raw(std::string_view bytes) {
    if (raw_cut_) return;
    if (raw_.size() + bytes.size() > k_max_raw_len) {
        raw_cut_ = true;
        std::string().swap(raw_);
        return;
    }
    raw_.append(bytes);
}

void stream_decoder::feed(std::string_view bytes, canonical::events* out) {
    if (ended() || bytes.empty()) return;
    if (http_status_ >= 400) return keep_raw(bytes);
    if (!saw_event_) keep_raw(bytes);
    size_t offset = 0;
    sse_event event;
    while (!reader_.ended() && events_.next(bytes, &offset, &event)) {
        if (!saw_event_) {
            saw_event_ = true;
            std::string().swap(raw_);
        }
        take(event, out);
    }
    if (!reader_.ended() && events_.too_large()) reader_.fail(http_status_, "stream event larger than 4 MiB", out);
}

void stream_decoder::take(const sse_event& event, canonical::events* out) {
    if (event.data == "[DONE]") return;  // some compatible servers end with it; the final event has come or will be missed
    ptr parsed(parse_json_bytes(event.data.data(), event.data.size()));
    if (!json_object_is_type(parsed.get(), json_type_object))
        return reader_.fail(http_status_, "unreadable stream event", out);
    reader_.take_event(parsed.get(), out);
}

void stream_decoder::finish(const char* transfer_error, canonical::events* out) {
    if (ended()) return;
    if (transfer_error != nullptr) return reader_.fail(0, transfer_error, out);
    // A body that showed no event may be an error object or a whole answer sent in place of a stream.
    if (http_status_ >= 400 || (!saw_event_ && !raw_cut_ && !raw_.empty())) {
        canonical::events whole = decode_answer(http_status_, raw_, retry_after_s_);
        if (http_status_ >= 400 || whole.back().kind == canonical::event_kind::finished) {
            out->insert(out->end(), std::make_move_iterator(whole.begin()), std::make_move_iterator(whole.end()));
            ended_whole_ = true;
            return;
        }
    }
    reader_.fail(http_status_, "the answer stream ended before its final event", out);
}

}  // namespace dialect::responses
