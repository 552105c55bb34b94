#include "dialect/openai_chat/answer_decode.h"
#include "dialect/error_types.h"

#include "base/json_build.h"
#include "base/json_parse.h"
#include "base/utf8_cut.h"
#include "base/utf8_repair.h"

#include <utility>

using namespace json_build;

namespace dialect::openai_chat {
namespace {

// A provider's message stays within today's error replies once they put
// "Provider error: " (16 bytes) before it: 1023 bytes in all.
constexpr size_t k_max_message = 1023 - 16;
// The most of a body the transfer takes, as for every answer.
constexpr uint64_t k_max_body_len = 64ull << 20;
// How much of a body that shows no event, or of an error body, is kept to
// read the provider's message from.
constexpr size_t k_max_raw_len = 64 * 1024;

std::string valid_text(std::string_view text) {
    std::string scratch;
    return std::string(utf8_valid_view(text, &scratch));
}

canonical::event failed_event(long status, std::string_view message, std::optional<int64_t> retry_after_s) {
    // Repaired before the cut, so that the text stays within its bound.
    std::string scratch;
    message = utf8_valid_view(message, &scratch);
    canonical::event e;
    e.kind = canonical::event_kind::failed;
    e.text.assign(message.substr(0, utf8_cut_length(message, k_max_message)));
    e.status = status;
    e.retry_after_s = retry_after_s;
    return e;
}

// An unknown or missing reason counts as tool_calls when tools were called.
canonical::finish finish_of(const std::optional<std::string>& reason, bool called_tools) {
    static constexpr struct {
        std::string_view provider;
        canonical::finish ours;
    } k_reasons[] = {
        {"stop", canonical::finish::stop},
        {"length", canonical::finish::length},
        {"tool_calls", canonical::finish::tool_calls},
        {"function_call", canonical::finish::tool_calls},
        {"content_filter", canonical::finish::content_filter},
        {"refusal", canonical::finish::refusal},
    };
    if (reason)
        for (const auto& entry : k_reasons)
            if (entry.provider == *reason) return entry.ours;
    return called_tools ? canonical::finish::tool_calls : canonical::finish::stop;
}

canonical::event finished_event(const std::optional<std::string>& reason, bool called_tools) {
    canonical::event e;
    e.kind = canonical::event_kind::finished;
    e.reason = finish_of(reason, called_tools);
    if (reason) e.provider_reason = valid_text(*reason);
    return e;
}

canonical::event started_event(json_object* answer) {
    canonical::event e;
    e.kind = canonical::event_kind::started;
    e.id = valid_text(string_member(answer, "id").value_or(""));
    e.model = valid_text(string_member(answer, "model").value_or(""));
    return e;
}

canonical::event text_event(canonical::event_kind kind, std::string_view text, int index = 0) {
    canonical::event e;
    e.kind = kind;
    e.text = valid_text(text);
    e.index = index;
    return e;
}

// The same for a text already copied out of the JSON: repaired in place.
canonical::event text_event(canonical::event_kind kind, std::string&& text, int index = 0) {
    canonical::event e;
    e.kind = kind;
    utf8_repair(text);
    e.text = std::move(text);
    e.index = index;
    return e;
}

canonical::event call_start_event(int index, std::string_view id, std::string_view name) {
    canonical::event e;
    e.kind = canonical::event_kind::tool_call_start;
    e.index = index;
    e.id = valid_text(id);
    e.name = valid_text(name);
    return e;
}

// Thinking text: `reasoning_content`, or OpenRouter's `reasoning` (a server
// that sends both sends the same text twice).
std::optional<std::string_view> reasoning_of(json_object* message) {
    if (auto text = string_member(message, "reasoning_content")) return text;
    return string_member(message, "reasoning");
}

// A message's text: a string, or the text parts of an array of parts.
std::string text_of_content(json_object* content) {
    if (json_object_is_type(content, json_type_string)) return std::string(string_view_of(content));
    std::string text;
    size_t n = json_object_is_type(content, json_type_array) ? json_object_array_length(content) : 0;
    for (size_t i = 0; i < n; ++i) {
        json_object* part = json_object_array_get_idx(content, i);
        std::optional<std::string_view> type = string_member(part, "type");
        std::optional<std::string_view> part_text = string_member(part, "text");
        if (part_text && (!type || *type == "text")) text.append(*part_text);
    }
    return text;
}

// Arguments are a JSON text; a server that sends an object gets it written out.
std::string arguments_text(json_object* arguments) {
    if (arguments == nullptr) return std::string();
    if (json_object_is_type(arguments, json_type_string)) return std::string(string_view_of(arguments));
    return text_of(arguments);
}

// The choice the answer is made of: index 0, or the first one without an index.
json_object* first_choice(json_object* answer) {
    json_object* choices = typed_member(answer, "choices", json_type_array);
    size_t n = choices ? json_object_array_length(choices) : 0;
    for (size_t i = 0; i < n; ++i) {
        json_object* choice = json_object_array_get_idx(choices, i);
        json_object* index = member(choice, "index");
        if (json_object_is_type(choice, json_type_object) && (index == nullptr || json_object_get_int64(index) == 0))
            return choice;
    }
    return nullptr;
}

void add_usage(const reported_usage& usage, canonical::events* out) {
    if (usage.empty()) return;
    canonical::event e;
    e.kind = canonical::event_kind::usage_report;
    e.counts = usage.totals();
    out->push_back(std::move(e));
}

void add_message_events(json_object* message, canonical::events* out) {
    if (auto reasoning = reasoning_of(message); reasoning && !reasoning->empty())
        out->push_back(text_event(canonical::event_kind::reasoning_delta, *reasoning));
    std::string content = text_of_content(member(message, "content"));
    if (!content.empty()) out->push_back(text_event(canonical::event_kind::text_delta, std::move(content)));
    json_object* calls = typed_member(message, "tool_calls", json_type_array);
    size_t n = calls ? json_object_array_length(calls) : 0;
    int index = 0;
    for (size_t i = 0; i < n; ++i) {
        json_object* call = json_object_array_get_idx(calls, i);
        std::optional<std::string_view> type = string_member(call, "type");
        json_object* function = typed_member(call, "function", json_type_object);
        if (function == nullptr || (type && *type != "function")) continue;
        out->push_back(call_start_event(index, string_member(call, "id").value_or(""),
                                        string_member(function, "name").value_or("")));
        std::string arguments = arguments_text(member(function, "arguments"));
        if (!arguments.empty())
            out->push_back(text_event(canonical::event_kind::tool_call_arguments, std::move(arguments), index));
        ++index;
    }
}

bool called_tools(const canonical::events& events) {
    for (const canonical::event& e : events)
        if (e.kind == canonical::event_kind::tool_call_start) return true;
    return false;
}

}  // namespace


void reported_usage::merge(json_object* answer) {
    if (json_object* reported = typed_member(answer, "usage", json_type_object)) {
        if (auto n = count_member(reported, "prompt_tokens")) prompt = n;
        if (auto n = count_member(reported, "completion_tokens")) completion = n;
        json_object* prompt_details = typed_member(reported, "prompt_tokens_details", json_type_object);
        if (auto n = count_member(prompt_details, "cached_tokens"))
            cached = n;
        else if (auto hit = count_member(reported, "prompt_cache_hit_tokens"))  // DeepSeek's name
            cached = hit;
        json_object* completion_details = typed_member(reported, "completion_tokens_details", json_type_object);
        if (auto n = count_member(completion_details, "reasoning_tokens")) reasoning = n;
    }
    if (auto n = count_member(answer, "prompt_eval_count")) ollama_prompt = n;
    if (auto n = count_member(answer, "eval_count")) ollama_completion = n;
}

bool reported_usage::empty() const {
    return !prompt && !completion && !cached && !reasoning && !ollama_prompt && !ollama_completion;
}

canonical::usage reported_usage::totals() const {
    canonical::usage usage;
    std::optional<int64_t> in = prompt, out = completion;
    // Ollama's own counts stand in only where no "usage" came, or on its
    // own row, when it gives both.
    if ((!prompt && !completion && !cached && !reasoning) ||
        (ollama_counts_first && ollama_prompt && ollama_completion)) {
        in = ollama_prompt;
        out = ollama_completion;
    }
    // prompt_tokens counts the cached tokens too; the canonical input does not.
    if (in) usage.input = cached ? (*in > *cached ? *in - *cached : 0) : *in;
    usage.output = out;
    usage.cache_read = cached;
    usage.reasoning = reasoning;
    return usage;
}

namespace {

canonical::events decode_whole(long http_status, std::string_view body, std::optional<int64_t> retry_after_s,
                               bool ollama_counts_first) {
    ptr parsed(parse_json_bytes(body.data(), body.size()));
    canonical::events out;
    out.reserve(8);  // a whole answer's few events, without regrowing
    const bool is_error = http_status >= 400 || member(parsed.get(), "error") != nullptr ||
                          string_member(parsed.get(), "type") == "error";
    json_object* choice = is_error ? nullptr : first_choice(parsed.get());
    json_object* message = typed_member(choice, "message", json_type_object);
    if (message == nullptr) {
        out.push_back(failed_event(http_status, provider_error_words(parsed.get(), body, http_status), retry_after_s));
        return out;
    }
    out.push_back(started_event(parsed.get()));
    add_message_events(message, &out);
    reported_usage usage;
    usage.ollama_counts_first = ollama_counts_first;
    usage.merge(parsed.get());
    add_usage(usage, &out);
    std::optional<std::string> reason;
    if (auto given = string_member(choice, "finish_reason")) reason = std::string(*given);
    out.push_back(finished_event(reason, called_tools(out)));
    return out;
}

}  // namespace

canonical::events decode_answer(long http_status, std::string_view body, std::optional<int64_t> retry_after_s) {
    return decode_whole(http_status, body, retry_after_s, false);
}

canonical::events decode_ollama_answer(long http_status, std::string_view body, std::optional<int64_t> retry_after_s) {
    return decode_whole(http_status, body, retry_after_s, true);
}

// ---- The stream ------------------------------------------------------------

void stream_decoder::set_response(long http_status, std::optional<int64_t> retry_after_s) {
    http_status_ = http_status;
    retry_after_s_ = retry_after_s;
}

void stream_decoder::feed(std::string_view bytes, canonical::events* out) {
    if (ended_ || bytes.empty()) return;
    body_len_ += bytes.size();
    if (body_len_ > k_max_body_len) return fail(0, "Response body larger than 64 MiB", std::nullopt, out);
    if (http_status_ >= 400) return keep_raw(bytes);
    if (!saw_event_) keep_raw(bytes);
    size_t offset = 0;
    sse_event event;
    while (!ended_ && events_.next(bytes, &offset, &event)) {
        if (!saw_event_) {
            saw_event_ = true;
            std::string().swap(raw_);
        }
        take_event(event.name, event.data, out);
    }
    if (!ended_ && events_.too_large()) fail(http_status_, "stream event larger than 4 MiB", std::nullopt, out);
}

void stream_decoder::finish(const char* transfer_error, canonical::events* out) {
    if (ended_) return;
    if (transfer_error != nullptr) return fail(0, transfer_error, std::nullopt, out);
    end_at_close(out);
}

void stream_decoder::take_event(std::string_view name, std::string_view data, canonical::events* out) {
    if (data == "[DONE]") {
        if (!provider_reason_)
            return fail(http_status_, "the answer stream ended without a finish reason", std::nullopt, out);
        return end_with_answer(out);
    }
    ptr parsed(parse_json_bytes(data.data(), data.size()));
    if (name == "error") return fail_with_error_event(parsed.get(), data, out);
    if (!json_object_is_type(parsed.get(), json_type_object))
        return fail(http_status_, "unreadable stream event", std::nullopt, out);
    take_chunk(parsed.get(), out);
}

void stream_decoder::take_chunk(json_object* chunk, canonical::events* out) {
    if (member(chunk, "error") != nullptr) return fail_with_error_event(chunk, std::string_view(), out);
    if (!started_) {
        out->push_back(started_event(chunk));
        started_ = true;
    }
    if (json_object* choice = first_choice(chunk)) {
        json_object* delta = typed_member(choice, "delta", json_type_object);
        if (auto reasoning = reasoning_of(delta); reasoning && !reasoning->empty())
            out->push_back(text_event(canonical::event_kind::reasoning_delta, *reasoning));
        if (auto content = string_member(delta, "content"); content && !content->empty())
            out->push_back(text_event(canonical::event_kind::text_delta, *content));
        if (json_object* calls = typed_member(delta, "tool_calls", json_type_array)) take_tool_calls(calls, out);
        if (auto reason = string_member(choice, "finish_reason")) provider_reason_ = std::string(*reason);
    }
    usage_.merge(chunk);
}

// Fragments of each call under its index; a fragment whose id differs from
// the call's known id starts a new call, for servers that number every
// parallel call 0. A call starts once its name or arguments show, since a
// server may send the id alone first.
void stream_decoder::take_tool_calls(json_object* calls, canonical::events* out) {
    size_t n = json_object_array_length(calls);
    for (size_t i = 0; i < n; ++i) {
        json_object* call = json_object_array_get_idx(calls, i);
        if (!json_object_is_type(call, json_type_object)) continue;
        const int64_t index = count_member(call, "index").value_or(static_cast<int64_t>(i));
        const std::string_view id = string_member(call, "id").value_or("");
        json_object* function = typed_member(call, "function", json_type_object);
        const std::string_view name = string_member(function, "name").value_or("");
        const std::string fragment = arguments_text(member(function, "arguments"));

        auto found = slot_of_index_.find(index);
        size_t slot = 0;
        if (found == slot_of_index_.end() ||
            (!id.empty() && !calls_[found->second].id.empty() && calls_[found->second].id != id)) {
            slot = calls_.size();
            calls_.emplace_back();
            slot_of_index_[index] = slot;
        } else {
            slot = found->second;
        }
        call_slot& record = calls_[slot];
        if (record.id.empty()) record.id = id;
        if (record.name.empty()) record.name = name;  // some servers repeat the whole name in every fragment
        if (record.index < 0 && (!record.name.empty() || !fragment.empty())) {
            start_call(&record, out);
            out->back().fragment_follows = !fragment.empty();
        }
        if (!fragment.empty()) out->push_back(text_event(canonical::event_kind::tool_call_arguments, fragment, record.index));
    }
}

void stream_decoder::start_call(call_slot* call, canonical::events* out) {
    call->index = calls_started_++;
    out->push_back(call_start_event(call->index, call->id, call->name));
}

void stream_decoder::fail(long status, std::string_view message, std::optional<int64_t> retry_after_s,
                          canonical::events* out) {
    add_usage(usage_, out);  // what was spent before the failure still counts
    out->push_back(failed_event(status, message, retry_after_s));
    ended_ = true;
}

void stream_decoder::fail_with_error_event(json_object* parsed, std::string_view data, canonical::events* out) {
    json_object* error = member(parsed, "error");
    long status = 0;
    if (auto type = string_member(error, "type")) status = dialect::status_of_error_type(*type);
    if (auto code = count_member(error, "code"); status == 0 && code && *code >= 400 && *code <= 599)
        status = static_cast<long>(*code);
    if (status == 0) status = http_status_;
    fail(status, provider_error_words(parsed, data, status), std::nullopt, out);
}

void stream_decoder::end_with_answer(canonical::events* out) {
    // Calls that never showed a name or arguments.
    for (call_slot& call : calls_)
        if (call.index < 0) start_call(&call, out);
    add_usage(usage_, out);
    out->push_back(finished_event(provider_reason_, !calls_.empty()));
    ended_ = true;
}

// The body ended cleanly without "[DONE]". A body that never showed an event
// may be a whole answer or an error object sent instead of a stream; an error
// body is read for the provider's message.
void stream_decoder::end_at_close(canonical::events* out) {
    if (http_status_ >= 400 || !saw_event_) {
        ptr parsed(raw_cut_ ? nullptr : parse_json_bytes(raw_.data(), raw_.size()));
        if (http_status_ >= 400 || json_object_is_type(parsed.get(), json_type_object)) {
            canonical::events whole = decode_whole(http_status_, raw_, retry_after_s_, usage_.ollama_counts_first);
            whole.front().came_whole = true;
            for (canonical::event& e : whole) out->push_back(std::move(e));
            ended_ = true;
            return;
        }
    }
    fail(http_status_, "the answer stream ended before its final event", std::nullopt, out);
}

void stream_decoder::keep_raw(std::string_view bytes) {
    if (raw_cut_) return;
    if (raw_.size() + bytes.size() > k_max_raw_len) {
        raw_cut_ = true;
        bytes = bytes.substr(0, k_max_raw_len - raw_.size());
    }
    raw_.append(bytes);
}

}  // namespace dialect::openai_chat
