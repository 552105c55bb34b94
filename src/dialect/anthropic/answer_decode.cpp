// Anthropic's message object and its events. A tool_use block's input comes
// as input_json_delta fragments, or whole in its start event when none come;
// a thinking block's signature comes as a signature_delta just before the
// block ends. Usage counts input apart from cache reads and writes, as the
// canonical usage does.
#include "dialect/anthropic/answer_decode.h"
#include "dialect/error_types.h"

#include "base/json_build.h"
#include "base/json_parse.h"
#include "base/utf8_repair.h"

#include <utility>

using namespace json_build;

namespace dialect::anthropic {

namespace {

// As much of a body as the daemon takes from a provider.
constexpr uint64_t k_max_body_len = 64ull << 20;
// How much of a body that shows no event, or of an error body, is kept to
// read the provider's message from.
constexpr size_t k_max_raw_len = 64 * 1024;

std::string valid_text(std::string_view text) {
    std::string scratch;
    return std::string(utf8_valid_view(text, &scratch));
}

std::string string_or_empty(json_object* obj, const char* name) {
    return valid_text(string_member(obj, name).value_or(""));
}

// The status an error object stands for: its type's, else its code, else `fallback`.
long status_of_error(json_object* parsed, long fallback) {
    json_object* error = member(parsed, "error");
    if (auto type = string_member(error, "type"))
        if (long status = dialect::status_of_error_type(*type)) return status;
    if (auto code = count_member(error, "code"); code && *code >= 400 && *code <= 599) return static_cast<long>(*code);
    return fallback;
}

// The provider's own words for an error: error.message, or what else the body holds.
std::string error_message(json_object* parsed, std::string_view body, long status) {
    return valid_text(provider_error_words(parsed, body, status));
}

canonical::event failure(std::string message, long status, std::optional<int64_t> retry_after_s) {
    canonical::event e;
    e.kind = canonical::event_kind::failed;
    e.text = std::move(message);
    e.status = status;
    e.retry_after_s = retry_after_s;
    return e;
}

canonical::finish finish_of(const std::optional<std::string>& stop_reason, bool called_tools) {
    static constexpr struct {
        std::string_view provider;
        canonical::finish ours;
    } k_reasons[] = {
        {"end_turn", canonical::finish::stop},        {"stop_sequence", canonical::finish::stop},
        {"max_tokens", canonical::finish::length},    {"model_context_window_exceeded", canonical::finish::length},
        {"tool_use", canonical::finish::tool_calls},  {"refusal", canonical::finish::refusal},
    };
    if (stop_reason)
        for (const auto& reason : k_reasons)
            if (reason.provider == *stop_reason) return reason.ours;
    return called_tools ? canonical::finish::tool_calls : canonical::finish::stop;
}

canonical::event finished(const std::optional<std::string>& stop_reason, bool called_tools) {
    canonical::event e;
    e.kind = canonical::event_kind::finished;
    e.reason = finish_of(stop_reason, called_tools);
    if (stop_reason) e.provider_reason = valid_text(*stop_reason);
    return e;
}

// A usage object's counts as a usage_report, when it holds any.
void add_usage(json_object* usage, canonical::events* out) {
    canonical::usage counts;
    counts.input = count_member(usage, "input_tokens");
    counts.cache_read = count_member(usage, "cache_read_input_tokens");
    counts.cache_write = count_member(usage, "cache_creation_input_tokens");
    counts.output = count_member(usage, "output_tokens");
    if (!counts.input && !counts.cache_read && !counts.cache_write && !counts.output) return;
    canonical::event e;
    e.kind = canonical::event_kind::usage_report;
    e.counts = counts;
    out->push_back(std::move(e));
}

void add_text_event(canonical::event_kind kind, std::string_view text, canonical::events* out) {
    if (text.empty()) return;
    canonical::event e;
    e.kind = kind;
    e.text = valid_text(text);
    out->push_back(std::move(e));
}

void add_tool_start(int index, json_object* block, canonical::events* out) {
    canonical::event e;
    e.kind = canonical::event_kind::tool_call_start;
    e.index = index;
    e.id = string_or_empty(block, "id");
    e.name = string_or_empty(block, "name");
    out->push_back(std::move(e));
}

void add_arguments(int index, std::string_view fragment, canonical::events* out) {
    if (fragment.empty()) return;
    canonical::event e;
    e.kind = canonical::event_kind::tool_call_arguments;
    e.index = index;
    e.text = valid_text(fragment);
    out->push_back(std::move(e));
}

// A tool_use block's input as a JSON text; {} when it has none.
std::string input_text(json_object* block) {
    json_object* input = member(block, "input");
    return input ? text_of(input) : std::string("{}");
}

// The events of a whole answer's content blocks, in order.
void add_blocks(json_object* blocks, canonical::events* out, bool* called_tools) {
    int tool_index = 0;
    const size_t n = json_object_array_length(blocks);
    for (size_t i = 0; i < n; ++i) {
        json_object* block = json_object_array_get_idx(blocks, i);
        const std::string_view type = string_member(block, "type").value_or("");
        if (type == "text") {
            add_text_event(canonical::event_kind::text_delta, string_member(block, "text").value_or(""), out);
        } else if (type == "thinking") {
            add_text_event(canonical::event_kind::reasoning_delta, string_member(block, "thinking").value_or(""), out);
            add_text_event(canonical::event_kind::reasoning_signature, string_member(block, "signature").value_or(""), out);
        } else if (type == "redacted_thinking") {
            add_text_event(canonical::event_kind::redacted_reasoning, string_member(block, "data").value_or(""), out);
        } else if (type == "tool_use") {
            add_tool_start(tool_index, block, out);
            add_arguments(tool_index, input_text(block), out);
            ++tool_index;
        }
    }
    *called_tools = tool_index > 0;
}

canonical::event started_event(json_object* message) {
    canonical::event e;
    e.kind = canonical::event_kind::started;
    e.id = string_or_empty(message, "id");
    e.model = string_or_empty(message, "model");
    return e;
}

}  // namespace

canonical::events decode_answer(long http_status, std::string_view body, std::optional<int64_t> retry_after_s) {
    canonical::events out;
    out.reserve(8);  // a whole answer's few events, without regrowing
    ptr parsed(parse_json_bytes(body.data(), body.size()));
    json_object* blocks = typed_member(parsed.get(), "content", json_type_array);
    const bool is_error = http_status >= 400 || member(parsed.get(), "error") != nullptr ||
                          string_member(parsed.get(), "type") == "error";
    if (is_error || blocks == nullptr) {
        const long status = http_status >= 400 ? http_status : status_of_error(parsed.get(), http_status);
        out.push_back(failure(error_message(parsed.get(), body, status), status, retry_after_s));
        if (status != http_status) out.back().answer_status = http_status;
        return out;
    }
    out.push_back(started_event(parsed.get()));
    bool called_tools = false;
    add_blocks(blocks, &out, &called_tools);
    add_usage(typed_member(parsed.get(), "usage", json_type_object), &out);
    std::optional<std::string> stop_reason;
    if (auto reason = string_member(parsed.get(), "stop_reason")) stop_reason = std::string(*reason);
    out.push_back(finished(stop_reason, called_tools));
    return out;
}

// ---- The stream -----------------------------------------------------------

void stream_decoder::set_response(long http_status, std::optional<int64_t> retry_after_s) {
    http_status_ = http_status;
    retry_after_s_ = retry_after_s;
}

void stream_decoder::feed(std::string_view bytes, canonical::events* out) {
    if (ended_ || bytes.empty()) return;
    body_len_ += bytes.size();
    if (body_len_ > k_max_body_len) return fail("Response body larger than 64 MiB", 0, out);
    if (http_status_ >= 400) return keep_raw(bytes);
    if (!saw_event_) keep_raw(bytes);
    size_t offset = 0;
    sse_event event;
    while (!ended_ && events_.next(bytes, &offset, &event)) {
        if (!saw_event_) {
            saw_event_ = true;
            std::string().swap(raw_);
        }
        take_event(event, out);
    }
    if (!ended_ && events_.too_large()) fail("stream event larger than 4 MiB", http_status_, out);
}

void stream_decoder::finish(const char* transfer_error, canonical::events* out) {
    if (ended_) return;
    if (transfer_error != nullptr) return fail(transfer_error, 0, out);
    end_at_close(out);
}

void stream_decoder::take_event(const sse_event& event, canonical::events* out) {
    ptr parsed(parse_json_bytes(event.data.data(), event.data.size()));
    const std::string_view type = string_member(parsed.get(), "type").value_or("");
    if (event.name == "error" || type == "error") return fail_with_error_event(parsed.get(), event.data, out);
    if (!json_object_is_type(parsed.get(), json_type_object)) return fail("unreadable stream event", http_status_, out);

    if (type == "message_start") {
        json_object* message = typed_member(parsed.get(), "message", json_type_object);
        if (!started_) {
            started_ = true;
            out->push_back(started_event(message));
        }
        add_usage(typed_member(message, "usage", json_type_object), out);
    } else if (type == "content_block_start") {
        take_block_start(parsed.get(), out);
    } else if (type == "content_block_delta") {
        take_block_delta(parsed.get(), out);
    } else if (type == "content_block_stop") {
        auto found = blocks_.find(count_member(parsed.get(), "index").value_or(-1));
        if (found != blocks_.end()) close_block(&found->second, out);
    } else if (type == "message_delta") {
        start(out);
        if (auto reason = string_member(typed_member(parsed.get(), "delta", json_type_object), "stop_reason"))
            stop_reason_ = std::string(*reason);
        add_usage(typed_member(parsed.get(), "usage", json_type_object), out);
    } else if (type == "message_stop") {
        if (!stop_reason_) return fail("the answer stream ended without a stop reason", http_status_, out);
        start(out);
        for (auto& [index, b] : blocks_) close_block(&b, out);  // blocks the stream never closed
        end_with(finished(stop_reason_, tool_calls_ > 0), out);
    }
    // ping, and event types added later, carry nothing to keep.
}

void stream_decoder::take_block_start(json_object* event, canonical::events* out) {
    start(out);
    const int64_t index = count_member(event, "index").value_or(-1);  // a missing number still names one block
    if (auto found = blocks_.find(index); found != blocks_.end()) close_block(&found->second, out);
    block& b = blocks_[index] = block();
    json_object* content = typed_member(event, "content_block", json_type_object);
    const std::string_view type = string_member(content, "type").value_or("");
    if (type == "text") {
        b.kind = block_kind::text;
        add_text_event(canonical::event_kind::text_delta, string_member(content, "text").value_or(""), out);
    } else if (type == "thinking") {
        b.kind = block_kind::thinking;
        add_text_event(canonical::event_kind::reasoning_delta, string_member(content, "thinking").value_or(""), out);
        b.signature = string_member(content, "signature").value_or("");
    } else if (type == "redacted_thinking") {
        add_text_event(canonical::event_kind::redacted_reasoning, string_member(content, "data").value_or(""), out);
    } else if (type == "tool_use") {
        b.kind = block_kind::tool_use;
        b.tool_index = tool_calls_++;
        b.start_input = input_text(content);
        add_tool_start(b.tool_index, content, out);
    }
}

void stream_decoder::take_block_delta(json_object* event, canonical::events* out) {
    json_object* delta = typed_member(event, "delta", json_type_object);
    const std::string_view type = string_member(delta, "type").value_or("");
    // Text and thinking are kept whichever block they name: the answer's
    // words matter more than the provider's numbering.
    if (type == "text_delta" || type == "thinking_delta") start(out);
    if (type == "text_delta")
        return add_text_event(canonical::event_kind::text_delta, string_member(delta, "text").value_or(""), out);
    if (type == "thinking_delta")
        return add_text_event(canonical::event_kind::reasoning_delta, string_member(delta, "thinking").value_or(""), out);
    auto found = blocks_.find(count_member(event, "index").value_or(-1));
    if (found == blocks_.end()) return;
    block& b = found->second;
    if (type == "input_json_delta" && b.kind == block_kind::tool_use) {
        const std::string_view fragment = string_member(delta, "partial_json").value_or("");
        b.got_arguments = b.got_arguments || !fragment.empty();
        add_arguments(b.tool_index, fragment, out);
    } else if (type == "signature_delta" && b.kind == block_kind::thinking && !b.closed) {
        b.signature.append(string_member(delta, "signature").value_or(""));
    }
}

// A block's end: a tool call that got no fragment takes its start's input
// (a tool that takes none sends one empty fragment); a thinking block's
// signature goes out whole.
void stream_decoder::close_block(block* b, canonical::events* out) {
    if (b->closed) return;
    b->closed = true;
    if (b->kind == block_kind::tool_use && !b->got_arguments) add_arguments(b->tool_index, b->start_input, out);
    if (b->kind == block_kind::thinking)
        add_text_event(canonical::event_kind::reasoning_signature, b->signature, out);
}

// The first event of an answer whose message_start did not come.
void stream_decoder::start(canonical::events* out) {
    if (started_) return;
    started_ = true;
    canonical::event e;
    e.kind = canonical::event_kind::started;
    out->push_back(std::move(e));
}

void stream_decoder::end_with(canonical::event last, canonical::events* out) {
    out->push_back(std::move(last));
    ended_ = true;
}

void stream_decoder::fail(std::string_view message, long status, canonical::events* out) {
    // Retry-After belongs to an error response, which decode_answer reads.
    end_with(failure(valid_text(message), status, std::nullopt), out);
}

void stream_decoder::fail_with_error_event(json_object* parsed, std::string_view data, canonical::events* out) {
    const long status = status_of_error(parsed, http_status_);
    end_with(failure(error_message(parsed, data, status), status, std::nullopt), out);
}

// The body ended cleanly without message_stop. A body that never showed an
// event may be a whole answer or an error object sent instead of a stream.
void stream_decoder::end_at_close(canonical::events* out) {
    if (http_status_ >= 400 || (!saw_event_ && !raw_cut_)) {
        ptr parsed(parse_json_bytes(raw_.data(), raw_.size()));
        if (http_status_ >= 400 || json_object_is_type(parsed.get(), json_type_object)) {
            canonical::events whole = decode_answer(http_status_, raw_, retry_after_s_);
            whole.front().came_whole = true;
            for (canonical::event& e : whole) out->push_back(std::move(e));
            ended_ = true;
            return;
        }
    }
    fail("the answer stream ended before its final event", http_status_, out);
}

void stream_decoder::keep_raw(std::string_view bytes) {
    if (raw_cut_) return;
    if (raw_.size() + bytes.size() > k_max_raw_len) {
        raw_cut_ = true;
        bytes = bytes.substr(0, k_max_raw_len - raw_.size());
    }
    raw_.append(bytes);
}

}  // namespace dialect::anthropic
