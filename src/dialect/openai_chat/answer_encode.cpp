#include "dialect/openai_chat/answer_encode.h"

#include "base/json_build.h"
#include "base/json_quote.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <limits>
#include <random>

using namespace json_build;

namespace dialect::openai_chat {
namespace {

int64_t saturated_sum(int64_t a, int64_t b) {
    int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<int64_t>::max() : sum;
}

// `prefix` and 16 hex digits, distinct for every id the process makes: a
// bijective mix of a counter that starts at a random point.
std::string fresh_id(const char* prefix) {
    static uint64_t counter = [] {
        std::random_device device;
        return (static_cast<uint64_t>(device()) << 32) ^ device();
    }();
    uint64_t z = (counter += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    char digits[17];
    snprintf(digits, sizeof digits, "%016" PRIx64, z);
    return prefix + std::string(digits);
}

void merge(canonical::usage* into, const canonical::usage& counts) {
    if (counts.input) into->input = counts.input;
    if (counts.output) into->output = counts.output;
    if (counts.cache_read) into->cache_read = counts.cache_read;
    if (counts.cache_write) into->cache_write = counts.cache_write;
    if (counts.reasoning) into->reasoning = counts.reasoning;
}

bool counted(const canonical::usage& counts) { return counts.input || counts.output; }

// OpenAI's prompt_tokens holds the cached input; the classes stay visible in the details.
json_object* usage_object(const canonical::usage& counts) {
    const int64_t prompt = saturated_sum(saturated_sum(counts.input.value_or(0), counts.cache_read.value_or(0)),
                                         counts.cache_write.value_or(0));
    const int64_t completion = counts.output.value_or(0);
    ptr usage(allocated(json_object_new_object()));
    add(usage.get(), "prompt_tokens", json_object_new_int64(prompt));
    add(usage.get(), "completion_tokens", json_object_new_int64(completion));
    add(usage.get(), "total_tokens", json_object_new_int64(saturated_sum(prompt, completion)));
    ptr prompt_details(allocated(json_object_new_object()));
    add(prompt_details.get(), "cached_tokens", json_object_new_int64(counts.cache_read.value_or(0)));
    if (counts.cache_write) add(prompt_details.get(), "cache_write_tokens", json_object_new_int64(*counts.cache_write));
    add(usage.get(), "prompt_tokens_details", prompt_details.release());
    ptr completion_details(allocated(json_object_new_object()));
    add(completion_details.get(), "reasoning_tokens", json_object_new_int64(counts.reasoning.value_or(0)));
    add(usage.get(), "completion_tokens_details", completion_details.release());
    return usage.release();
}

const char* finish_reason_of(canonical::finish reason) {
    switch (reason) {
        case canonical::finish::stop: return "stop";
        case canonical::finish::length: return "length";
        case canonical::finish::tool_calls: return "tool_calls";
        case canonical::finish::content_filter: return "content_filter";
        // OpenAI gives a refusal as text with an ordinary stop.
        case canonical::finish::refusal: return "stop";
    }
    return "stop";
}

// OpenAI's error type and code for the provider's status.
struct error_kind {
    const char* type;
    const char* code;  // null: JSON null
};

error_kind error_kind_of(long status) {
    if (status == 0) return {"api_connection_error", nullptr};
    if (status == 401) return {"authentication_error", "invalid_api_key"};
    if (status == 403) return {"permission_error", nullptr};
    if (status == 404) return {"invalid_request_error", "model_not_found"};
    if (status == 429) return {"rate_limit_error", "rate_limit_exceeded"};
    if (status >= 500) return {"server_error", nullptr};
    return {"invalid_request_error", nullptr};
}

std::string error_text(const canonical::event& failure) {
    std::string message = failure.text;
    if (message.empty())
        message = failure.status > 0 ? "HTTP status " + std::to_string(failure.status) + " from the provider"
                                     : std::string("The provider could not be reached");
    const error_kind kind = error_kind_of(failure.status);
    ptr error(allocated(json_object_new_object()));
    add(error.get(), "message", new_string(message));
    add(error.get(), "type", new_string(kind.type));
    add_null(error.get(), "param");
    if (kind.code != nullptr)
        add(error.get(), "code", new_string(kind.code));
    else
        add_null(error.get(), "code");
    ptr ours(allocated(json_object_new_object()));
    add(ours.get(), "status_code", json_object_new_int64(failure.status));
    if (failure.retry_after_s) add(ours.get(), "retry_after", json_object_new_int64(*failure.retry_after_s));
    ptr obj(allocated(json_object_new_object()));
    add(obj.get(), "error", error.release());
    add(obj.get(), "divavo", ours.release());
    return text_of(obj.get());
}

// A call's first (or whole) form; a provider that gives a call no id (some
// local servers) gets one made, as OpenAI's clients answer a call by its id.
json_object* tool_call_object(int index, const std::string& id, const std::string& name, const std::string* arguments) {
    ptr call(allocated(json_object_new_object()));
    if (index >= 0) add(call.get(), "index", json_object_new_int(index));
    add(call.get(), "id", new_string(id.empty() ? fresh_id("call_") : id));
    add(call.get(), "type", new_string("function"));
    ptr function(allocated(json_object_new_object()));
    add(function.get(), "name", new_string(name));
    add(function.get(), "arguments", new_string(arguments ? *arguments : std::string()));
    add(call.get(), "function", function.release());
    return call.release();
}

struct whole_call {
    int index;
    std::string id;
    std::string name;
    std::string arguments;
};

whole_call* whole_call_at(std::vector<whole_call>* calls, int index) {
    for (whole_call& call : *calls)
        if (call.index == index) return &call;
    return &calls->emplace_back(whole_call{index, {}, {}, {}});
}

// The head every object of one answer shares.
json_object* answer_head(const std::string& id, const char* object, int64_t created_s, const std::string& model) {
    ptr obj(allocated(json_object_new_object()));
    add(obj.get(), "id", new_string(id));
    add(obj.get(), "object", new_string(object));
    add(obj.get(), "created", json_object_new_int64(created_s));
    add(obj.get(), "model", new_string(model));
    return obj.release();
}

}  // namespace

std::string encode_answer(const canonical::events& events, std::string_view model) {
    std::string id;
    std::string answer_model(model);
    std::string content;
    std::string reasoning;
    std::vector<whole_call> calls;
    canonical::usage counts;
    canonical::finish reason = canonical::finish::stop;
    for (const canonical::event& e : events) {
        switch (e.kind) {
            case canonical::event_kind::started:
                id = e.id;
                if (!e.model.empty()) answer_model = e.model;
                break;
            case canonical::event_kind::text_delta: content += e.text; break;
            case canonical::event_kind::reasoning_delta: reasoning += e.text; break;
            // OpenAI's chat has no place for signatures or redacted thinking.
            case canonical::event_kind::reasoning_signature:
            case canonical::event_kind::redacted_reasoning: break;
            case canonical::event_kind::tool_call_start: {
                whole_call* call = whole_call_at(&calls, e.index);
                call->id = e.id;
                call->name = e.name;
                break;
            }
            case canonical::event_kind::tool_call_arguments: whole_call_at(&calls, e.index)->arguments += e.text; break;
            case canonical::event_kind::usage_report: merge(&counts, e.counts); break;
            case canonical::event_kind::finished: reason = e.reason; break;
            case canonical::event_kind::failed: return error_text(e);
        }
    }
    if (id.empty()) id = fresh_id("chatcmpl-");

    ptr message(allocated(json_object_new_object()));
    add(message.get(), "role", new_string("assistant"));
    if (content.empty())
        add_null(message.get(), "content");
    else
        add(message.get(), "content", new_string(content));
    if (!reasoning.empty()) add(message.get(), "reasoning_content", new_string(reasoning));
    if (!calls.empty()) {
        ptr list(allocated(json_object_new_array()));
        for (const whole_call& call : calls)
            append(list.get(), tool_call_object(-1, call.id, call.name, &call.arguments));
        add(message.get(), "tool_calls", list.release());
    }
    ptr choice(allocated(json_object_new_object()));
    add(choice.get(), "index", json_object_new_int(0));
    add(choice.get(), "message", message.release());
    add_null(choice.get(), "logprobs");
    add(choice.get(), "finish_reason", new_string(finish_reason_of(reason)));
    ptr choices(allocated(json_object_new_array()));
    append(choices.get(), choice.release());

    ptr obj(answer_head(id, "chat.completion", static_cast<int64_t>(time(nullptr)), answer_model));
    add(obj.get(), "choices", choices.release());
    if (counted(counts)) add(obj.get(), "usage", usage_object(counts));
    return text_of(obj.get());
}

// ---- Streamed -------------------------------------------------------------

namespace {

// The length of `text` without a UTF-8 character begun at its end and not
// finished there.
size_t whole_characters_length(std::string_view text) {
    const size_t n = text.size();
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto byte = static_cast<unsigned char>(text[n - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation: look further back for its lead
        const size_t length = byte >= 0xF0 && byte <= 0xF4   ? 4
                              : byte >= 0xE0 && byte <= 0xEF ? 3
                              : byte >= 0xC2 && byte <= 0xDF ? 2
                                                             : 1;
        return length > back ? n - back : n;
    }
    return n;
}

}  // namespace

std::string stream_encoder::carry::complete(std::string_view piece) {
    tail.append(piece);
    const size_t whole = whole_characters_length(tail);
    std::string out = tail.substr(0, whole);
    tail.erase(0, whole);
    return out;
}

stream_encoder::stream_encoder(bool include_usage, std::string model)
    : include_usage_(include_usage), model_(std::move(model)), created_s_(static_cast<int64_t>(time(nullptr))) {}

namespace {

// One chunk: the answer's head, choice 0 with `delta` (owned) and its finish reason.
std::string chunk_text(const std::string& id, int64_t created_s, const std::string& model, bool include_usage,
                       json_object* delta, const char* finish_reason) {
    ptr owned_delta(delta);
    ptr choice(allocated(json_object_new_object()));
    add(choice.get(), "index", json_object_new_int(0));
    add(choice.get(), "delta", owned_delta.release());
    add_null(choice.get(), "logprobs");
    if (finish_reason != nullptr)
        add(choice.get(), "finish_reason", new_string(finish_reason));
    else
        add_null(choice.get(), "finish_reason");
    ptr choices(allocated(json_object_new_array()));
    append(choices.get(), choice.release());
    ptr obj(answer_head(id, "chat.completion.chunk", created_s, model));
    add(obj.get(), "choices", choices.release());
    if (include_usage) add_null(obj.get(), "usage");
    return text_of(obj.get());
}

}  // namespace

void stream_encoder::start(std::vector<std::string>* frames) {
    if (started_) return;
    started_ = true;
    if (id_.empty()) id_ = fresh_id("chatcmpl-");
    ptr delta(allocated(json_object_new_object()));
    add(delta.get(), "role", new_string("assistant"));
    add(delta.get(), "content", new_string(""));
    frames->push_back(chunk_text(id_, created_s_, model_, include_usage_, delta.release(), nullptr));

    // A text chunk's bytes around its delta's member, cut from a chunk json-c
    // writes with an empty delta: the head and model no longer change.
    const std::string empty =
        chunk_text(id_, created_s_, model_, include_usage_, allocated(json_object_new_object()), nullptr);
    constexpr std::string_view k_empty_delta = R"("delta":{})";
    // Inside a string a quote is escaped, so only the member itself matches.
    const size_t at = empty.find(k_empty_delta);
    const size_t head_len = at + k_empty_delta.size() - 1;
    text_head_ = empty.substr(0, head_len);
    text_tail_ = empty.substr(head_len);
}

// The chunk of a text or reasoning delta, the stream's most frequent, put
// together from the bytes start() cut rather than built as objects.
void stream_encoder::emit_text(const char* member, std::string text, std::vector<std::string>* frames) {
    if (text.empty()) return;
    const std::string_view name(member);
    std::string frame;
    frame.reserve(text_head_.size() + name.size() + text.size() + text_tail_.size() + 8);
    frame.append(text_head_).append("\"").append(name).append("\":");
    append_json_string(&frame, text);
    frame.append(text_tail_);
    frames->push_back(std::move(frame));
}

void stream_encoder::emit_arguments(int index, std::string text, std::vector<std::string>* frames) {
    if (text.empty()) return;
    ptr function(allocated(json_object_new_object()));
    add(function.get(), "arguments", new_string(text));
    ptr call(allocated(json_object_new_object()));
    add(call.get(), "index", json_object_new_int(index));
    add(call.get(), "function", function.release());
    ptr list(allocated(json_object_new_array()));
    append(list.get(), call.release());
    ptr delta(allocated(json_object_new_object()));
    add(delta.get(), "tool_calls", list.release());
    frames->push_back(chunk_text(id_, created_s_, model_, include_usage_, delta.release(), nullptr));
}

stream_encoder::call_state* stream_encoder::call_at(int index) {
    for (call_state& call : calls_)
        if (call.index == index) return &call;
    return nullptr;
}

// What was held back for a character that never completed goes out as it is
// (the writer replaces it), before anything else is said.
void stream_encoder::flush(std::vector<std::string>* frames) {
    emit_text("content", std::move(content_.tail), frames);
    content_.tail.clear();
    emit_text("reasoning_content", std::move(reasoning_.tail), frames);
    reasoning_.tail.clear();
    for (call_state& call : calls_) {
        emit_arguments(call.index, std::move(call.arguments.tail), frames);
        call.arguments.tail.clear();
    }
}

void stream_encoder::take(const canonical::event& e, std::vector<std::string>* frames) {
    if (ended_) return;
    switch (e.kind) {
        case canonical::event_kind::started:
            if (started_) return;
            id_ = e.id;
            if (!e.model.empty()) model_ = e.model;
            start(frames);
            return;
        case canonical::event_kind::text_delta:
            start(frames);
            emit_text("content", content_.complete(e.text), frames);
            return;
        case canonical::event_kind::reasoning_delta:
            start(frames);
            emit_text("reasoning_content", reasoning_.complete(e.text), frames);
            return;
        case canonical::event_kind::reasoning_signature:
        case canonical::event_kind::redacted_reasoning: return;
        case canonical::event_kind::tool_call_start: {
            start(frames);
            flush(frames);
            if (call_at(e.index) == nullptr) calls_.push_back({e.index, {}});
            ptr list(allocated(json_object_new_array()));
            append(list.get(), tool_call_object(e.index, e.id, e.name, nullptr));
            ptr delta(allocated(json_object_new_object()));
            add(delta.get(), "tool_calls", list.release());
            frames->push_back(chunk_text(id_, created_s_, model_, include_usage_, delta.release(), nullptr));
            return;
        }
        case canonical::event_kind::tool_call_arguments: {
            start(frames);
            call_state* call = call_at(e.index);
            if (call == nullptr) call = &calls_.emplace_back(call_state{e.index, {}});
            emit_arguments(e.index, call->arguments.complete(e.text), frames);
            return;
        }
        case canonical::event_kind::usage_report: merge(&counts_, e.counts); return;
        case canonical::event_kind::finished: {
            start(frames);
            flush(frames);
            ended_ = true;
            frames->push_back(chunk_text(id_, created_s_, model_, include_usage_, allocated(json_object_new_object()),
                                         finish_reason_of(e.reason)));
            if (!include_usage_) return;
            ptr obj(answer_head(id_, "chat.completion.chunk", created_s_, model_));
            add(obj.get(), "choices", json_object_new_array());
            add(obj.get(), "usage", usage_object(counts_));
            frames->push_back(text_of(obj.get()));
            return;
        }
        case canonical::event_kind::failed:
            if (started_) flush(frames);
            ended_ = true;
            frames->push_back(error_text(e));
            return;
    }
}

}  // namespace dialect::openai_chat
