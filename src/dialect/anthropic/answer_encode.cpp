#include "dialect/anthropic/answer_encode.h"

#include "base/daemon_state.h"
#include "base/json_build.h"
#include "base/json_parse.h"

#include <json-c/json.h>
#include <sys/random.h>

#include <cstdio>
#include <ctime>

namespace dialect::anthropic {
namespace {

using json_build::add;
using json_build::add_null;
using json_build::allocated;
using json_build::append;
using json_build::new_string;
using json_build::ptr;
using json_build::text_of;
using canonical::event;
using canonical::event_kind;

json_object* new_object() { return allocated(json_object_new_object()); }
json_object* new_int(int64_t n) { return allocated(json_object_new_int64(n)); }

// prefix + 24 letters and digits, as Anthropic's own ids look; from the
// kernel's random source, or the clock and a counter where that fails.
std::string unique_id(const char* prefix) {
    static const char k_digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    unsigned char bytes[24];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        static uint64_t counter = 0;
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        uint64_t seed = static_cast<uint64_t>(now.tv_sec) * 1000000007u + static_cast<uint64_t>(now.tv_nsec) + ++counter;
        for (unsigned char& b : bytes) {
            seed = seed * 6364136223846793005u + 1442695040888963407u;
            b = static_cast<unsigned char>(seed >> 56);
        }
    }
    std::string id(prefix);
    for (unsigned char b : bytes) id.push_back(k_digits[b % 62]);
    return id;
}

const char* error_type_for(long status) {
    switch (status) {
        case 400: return "invalid_request_error";
        case 401: return "authentication_error";
        case 403: return "permission_error";
        case 404: return "not_found_error";
        case 413: return "request_too_large";
        case 429: return "rate_limit_error";
        case 529: return "overloaded_error";
        default: return "api_error";
    }
}

// The error object; `failed` null: the events stopped without an ending.
std::string error_text(const event* failed) {
    ptr obj(new_object());
    add(obj.get(), "type", new_string("error"));
    json_object* error = new_object();
    add(obj.get(), "error", error);
    add(error, "type", new_string(error_type_for(failed ? failed->status : 0)));
    add(error, "message", new_string(failed ? std::string_view(failed->text) : "The answer ended before it was finished"));
    json_object* extra = new_object();
    add(obj.get(), "divavo", extra);
    add(extra, "status_code", new_int(failed ? failed->status : 0));
    if (failed && failed->retry_after_s) add(extra, "retry_after", new_int(*failed->retry_after_s));
    return text_of(obj.get());
}

void merge(canonical::usage* into, const canonical::usage& later) {
    if (later.input) into->input = later.input;
    if (later.output) into->output = later.output;
    if (later.cache_read) into->cache_read = later.cache_read;
    if (later.cache_write) into->cache_write = later.cache_write;
    if (later.reasoning) into->reasoning = later.reasoning;
}

// Anthropic's usage: input_tokens counts neither cache reads nor cache writes,
// as canonical input does, so each class is written as it is. Its thinking
// tokens are part of output_tokens, with no count of their own to write.
json_object* usage_object(const canonical::usage& counts) {
    ptr obj(new_object());
    add(obj.get(), "input_tokens", new_int(counts.input.value_or(0)));
    add(obj.get(), "cache_creation_input_tokens", new_int(counts.cache_write.value_or(0)));
    add(obj.get(), "cache_read_input_tokens", new_int(counts.cache_read.value_or(0)));
    add(obj.get(), "output_tokens", new_int(counts.output.value_or(0)));
    return obj.release();
}

void add_stop(json_object* obj, const event& end) {
    const char* reason = "end_turn";
    switch (end.reason) {
        case canonical::finish::stop:
            if (end.provider_reason == "stop_sequence" || !end.stop_sequence.empty()) reason = "stop_sequence";
            break;
        case canonical::finish::length: reason = "max_tokens"; break;
        case canonical::finish::tool_calls: reason = "tool_use"; break;
        // Anthropic has no filter of its own to name; a refusal is the nearest.
        case canonical::finish::content_filter:
        case canonical::finish::refusal: reason = "refusal"; break;
    }
    add(obj, "stop_reason", new_string(reason));
    if (end.stop_sequence.empty()) {
        add_null(obj, "stop_sequence");
    } else {
        add(obj, "stop_sequence", new_string(end.stop_sequence));
    }
}

// A tool call's input: its arguments as the object they spell, {} when they
// spell none (a model may cut them or write something else).
json_object* input_object(const std::string& arguments) {
    json_object* parsed = parse_json_bytes(arguments.data(), arguments.size());
    if (json_object_is_type(parsed, json_type_object)) return parsed;
    json_object_put(parsed);
    return new_object();
}

json_object* typed_object(const char* type) {
    ptr obj(new_object());
    add(obj.get(), "type", new_string(type));
    return obj.release();
}

// One block of a whole answer, gathered from its events.
struct whole_block {
    enum class kind : unsigned char { text, thinking, redacted, tool_use } what = kind::text;
    std::string text;  // text, thinking, redacted data, tool arguments
    std::string signature;
    std::string id;
    std::string name;
    int call = -1;
    bool is_signed = false;
};

whole_block& add_block(std::vector<whole_block>* blocks, whole_block::kind what) {
    blocks->emplace_back();
    blocks->back().what = what;
    return blocks->back();
}

json_object* whole_block_object(const whole_block& b) {
    ptr obj;
    switch (b.what) {
        case whole_block::kind::text:
            obj.reset(typed_object("text"));
            add(obj.get(), "text", new_string(b.text));
            break;
        case whole_block::kind::thinking:
            obj.reset(typed_object("thinking"));
            add(obj.get(), "thinking", new_string(b.text));
            add(obj.get(), "signature", new_string(b.signature));
            break;
        case whole_block::kind::redacted:
            obj.reset(typed_object("redacted_thinking"));
            add(obj.get(), "data", new_string(b.text));
            break;
        case whole_block::kind::tool_use:
            obj.reset(typed_object("tool_use"));
            add(obj.get(), "id", new_string(b.id.empty() ? unique_id("toolu_") : b.id));
            add(obj.get(), "name", new_string(b.name));
            add(obj.get(), "input", input_object(b.text));
            break;
    }
    return obj.release();
}

}  // namespace

std::string encode_answer(const canonical::events& events) {
    using kind = whole_block::kind;
    std::vector<whole_block> blocks;
    std::string id, model;
    canonical::usage counts;
    const event* end = nullptr;
    for (const event& e : events) {
        switch (e.kind) {
            case event_kind::started:
                id = e.id;
                model = e.model;
                break;
            case event_kind::text_delta:
                if (e.text.empty()) break;
                if (blocks.empty() || blocks.back().what != kind::text) add_block(&blocks, kind::text);
                blocks.back().text += e.text;
                break;
            case event_kind::reasoning_delta:
            case event_kind::reasoning_signature:
                // A signature closes its thinking block; what follows starts another.
                if (blocks.empty() || blocks.back().what != kind::thinking || blocks.back().is_signed)
                    add_block(&blocks, kind::thinking);
                if (e.kind == event_kind::reasoning_delta) {
                    blocks.back().text += e.text;
                } else {
                    blocks.back().signature = e.text;
                    blocks.back().is_signed = true;
                }
                break;
            case event_kind::redacted_reasoning:
                add_block(&blocks, kind::redacted).text = e.text;
                break;
            case event_kind::tool_call_start:
            {
                whole_block& call = add_block(&blocks, kind::tool_use);
                call.id = e.id;
                call.name = e.name;
                call.call = e.index;
            }
                break;
            case event_kind::tool_call_arguments:
                // Calls' fragments may interleave; each goes to its own call.
                for (auto b = blocks.rbegin(); b != blocks.rend(); ++b) {
                    if (b->what == kind::tool_use && b->call == e.index) {
                        b->text += e.text;
                        break;
                    }
                }
                break;
            case event_kind::usage_report:
                merge(&counts, e.counts);
                break;
            case event_kind::finished:
            case event_kind::failed:
                end = &e;
                break;
        }
        if (end != nullptr) break;
    }
    if (end == nullptr || end->kind == event_kind::failed) return error_text(end);

    ptr obj(new_object());
    add(obj.get(), "id", new_string(id.empty() ? unique_id("msg_") : id));
    add(obj.get(), "type", new_string("message"));
    add(obj.get(), "role", new_string("assistant"));
    add(obj.get(), "model", new_string(model));
    json_object* content = allocated(json_object_new_array());
    add(obj.get(), "content", content);
    for (const whole_block& b : blocks) append(content, whole_block_object(b));
    add_stop(obj.get(), *end);
    add(obj.get(), "usage", usage_object(counts));
    return text_of(obj.get());
}

// ---- Streamed ---------------------------------------------------------------

namespace {

// {"type": type, "index": index, name: value}; name null: no third member.
std::string block_event(const char* type, int index, json_object* value, const char* name) {
    ptr owned(value);
    ptr obj(new_object());
    add(obj.get(), "type", new_string(type));
    add(obj.get(), "index", new_int(index));
    if (name != nullptr) add(obj.get(), name, owned.release());
    return text_of(obj.get());
}

std::string delta_event(int index, const char* delta_type, const char* field, std::string_view value) {
    ptr delta(typed_object(delta_type));
    add(delta.get(), field, new_string(value));
    return block_event("content_block_delta", index, delta.release(), "delta");
}

}  // namespace

void stream_encoder::start_message(std::vector<std::string>* frames) {
    if (started_) return;
    started_ = true;
    ptr obj(typed_object("message_start"));
    json_object* message = new_object();
    add(obj.get(), "message", message);
    add(message, "id", new_string(id_.empty() ? unique_id("msg_") : id_));
    add(message, "type", new_string("message"));
    add(message, "role", new_string("assistant"));
    add(message, "model", new_string(model_));
    add(message, "content", allocated(json_object_new_array()));
    add_null(message, "stop_reason");
    add_null(message, "stop_sequence");
    add(message, "usage", usage_object(counts_));
    frames->push_back(text_of(obj.get()));
}

void stream_encoder::open_block(block kind, const event& e, std::vector<std::string>* frames) {
    close_block(frames);
    ptr content;
    switch (kind) {
        case block::text:
            content.reset(typed_object("text"));
            add(content.get(), "text", new_string(""));
            break;
        case block::thinking:
            content.reset(typed_object("thinking"));
            add(content.get(), "thinking", new_string(""));
            add(content.get(), "signature", new_string(""));
            break;
        case block::tool_use:
            content.reset(typed_object("tool_use"));
            add(content.get(), "id", new_string(e.id.empty() ? unique_id("toolu_") : e.id));
            add(content.get(), "name", new_string(e.name));
            add(content.get(), "input", new_object());
            break;
        case block::none:
            return;
    }
    const int index = next_index_++;
    frames->push_back(block_event("content_block_start", index, content.release(), "content_block"));
    if (kind == block::tool_use) {
        calls_.push_back({e.index, index});
        return;
    }
    open_ = kind;
    open_index_ = index;
    signed_ = false;
}

// Closes the open text or thinking block; calls' blocks stay open.
void stream_encoder::close_block(std::vector<std::string>* frames) {
    if (open_ == block::none) return;
    frames->push_back(block_event("content_block_stop", open_index_, nullptr, nullptr));
    open_ = block::none;
    open_index_ = -1;
}

// At the message's end: every block still open, in index order (the calls'
// in the order they opened, the text or thinking block in its place).
void stream_encoder::close_every_block(std::vector<std::string>* frames) {
    bool text_closed = open_ == block::none;
    for (const call_block& c : calls_) {
        if (!text_closed && open_index_ < c.index) {
            close_block(frames);
            text_closed = true;
        }
        frames->push_back(block_event("content_block_stop", c.index, nullptr, nullptr));
    }
    close_block(frames);
    calls_.clear();
}

void stream_encoder::take(const event& e, std::vector<std::string>* frames) {
    if (ended_) return;
    switch (e.kind) {
        case event_kind::started:
            if (!started_) {
                id_ = e.id;
                model_ = e.model;
            }
            return;
        case event_kind::usage_report:
            // Held: message_start carries what is known of the input when the
            // first block begins, message_delta the final counts.
            merge(&counts_, e.counts);
            return;
        case event_kind::failed:
            frames->push_back(error_text(&e));
            ended_ = true;
            return;
        case event_kind::text_delta:
            if (e.text.empty()) return;
            start_message(frames);
            if (open_ != block::text) open_block(block::text, e, frames);
            frames->push_back(delta_event(open_index_, "text_delta", "text", e.text));
            return;
        case event_kind::reasoning_delta:
        case event_kind::reasoning_signature:
            start_message(frames);
            // A signed thinking block is whole; more thinking is a new block.
            if (open_ != block::thinking || signed_) open_block(block::thinking, e, frames);
            if (e.kind == event_kind::reasoning_signature) {
                frames->push_back(delta_event(open_index_, "signature_delta", "signature", e.text));
                signed_ = true;
            } else if (!e.text.empty()) {
                frames->push_back(delta_event(open_index_, "thinking_delta", "thinking", e.text));
            }
            return;
        case event_kind::redacted_reasoning: {
            start_message(frames);
            close_block(frames);
            ptr content(typed_object("redacted_thinking"));
            add(content.get(), "data", new_string(e.text));
            const int index = next_index_++;
            frames->push_back(block_event("content_block_start", index, content.release(), "content_block"));
            frames->push_back(block_event("content_block_stop", index, nullptr, nullptr));
            return;
        }
        case event_kind::tool_call_start:
            // A provider's index is not trusted to be small: the calls are listed, not indexed.
            for (const call_block& c : calls_)
                if (c.call == e.index) return;
            start_message(frames);
            open_block(block::tool_use, e, frames);
            return;
        case event_kind::tool_call_arguments:
            if (e.text.empty()) return;
            for (const call_block& c : calls_) {
                if (c.call != e.index) continue;
                frames->push_back(delta_event(c.index, "input_json_delta", "partial_json", e.text));
                return;
            }
            // A fragment of a call that never started has no block to go to.
            if (debug_mode) fprintf(stderr, "[DEBUG] anthropic answer: dropped arguments of call %d without a start\n", e.index);
            return;
        case event_kind::finished: {
            start_message(frames);
            close_every_block(frames);
            ptr obj(typed_object("message_delta"));
            json_object* delta = new_object();
            add(obj.get(), "delta", delta);
            add_stop(delta, e);
            // Final counts; the input classes again, since a provider that
            // counts them only at the end could not give them in message_start.
            json_object* usage = new_object();
            add(obj.get(), "usage", usage);
            if (counts_.input) add(usage, "input_tokens", new_int(*counts_.input));
            if (counts_.cache_write) add(usage, "cache_creation_input_tokens", new_int(*counts_.cache_write));
            if (counts_.cache_read) add(usage, "cache_read_input_tokens", new_int(*counts_.cache_read));
            add(usage, "output_tokens", new_int(counts_.output.value_or(0)));
            frames->push_back(text_of(obj.get()));
            frames->push_back(text_of(ptr(typed_object("message_stop")).get()));
            ended_ = true;
            return;
        }
    }
}

}  // namespace dialect::anthropic
