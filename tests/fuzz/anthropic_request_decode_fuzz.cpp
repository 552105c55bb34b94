// Fuzzes the reading of a client's Anthropic Messages request, then writes
// the assistant turns it held back out as Anthropic answers, whole and
// streamed.
//
// Checks: a refused request says why; a read one has a message for each
// element of "messages", tool arguments and schemas that are JSON objects;
// the whole answer is one valid UTF-8 JSON object with a block for each
// content_block_start of the stream; every streamed frame is one such object
// naming its type, message_start first and message_stop last, each block
// started, given its deltas and stopped under one index, the indices counting
// up from 0; the same when the events come in an order no provider sends.
#include "dialect/anthropic/answer_encode.h"
#include "dialect/anthropic/request_decode.h"
#include "base/json_parse.h"
#include "fuzz_check.h"
#include "fuzz_json.h"

#include <json-c/json.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

struct json_put {
    void operator()(json_object* obj) const { json_object_put(obj); }
};
using json_ptr = std::unique_ptr<json_object, json_put>;

json_ptr parse_object(const std::string& text, bool validate_utf8) {
    json_ptr parsed(parse_whole_json(text.data(), text.size(), validate_utf8));
    FUZZ_CHECK(json_object_is_type(parsed.get(), json_type_object));
    return parsed;
}

std::string type_of(json_object* obj) {
    json_object* type = nullptr;
    FUZZ_CHECK(json_object_object_get_ex(obj, "type", &type) && json_object_is_type(type, json_type_string));
    return json_object_get_string(type);
}

int64_t index_of(json_object* obj) {
    json_object* index = nullptr;
    FUZZ_CHECK(json_object_object_get_ex(obj, "index", &index) && json_object_is_type(index, json_type_int));
    return json_object_get_int64(index);
}

// The assistant's parts as the events a provider's answer would give.
canonical::events events_of(const canonical::chat_request& request) {
    using canonical::event_kind;
    canonical::events out;
    canonical::event e;
    e.kind = event_kind::started;
    e.model = request.model;
    out.push_back(e);
    int calls = 0;
    for (const canonical::message& m : request.messages) {
        if (m.who != canonical::role::assistant) continue;
        for (const canonical::part& p : m.parts) {
            canonical::event next;
            switch (p.kind) {
                case canonical::part_kind::text:
                    next.kind = event_kind::text_delta;
                    next.text = p.text;
                    out.push_back(next);
                    break;
                case canonical::part_kind::reasoning:
                    next.kind = event_kind::reasoning_delta;
                    next.text = p.text;
                    out.push_back(next);
                    if (!p.signature.empty()) {
                        next.kind = event_kind::reasoning_signature;
                        next.text = p.signature;
                        out.push_back(next);
                    }
                    break;
                case canonical::part_kind::redacted_reasoning:
                    next.kind = event_kind::redacted_reasoning;
                    next.text = p.data;
                    out.push_back(next);
                    break;
                case canonical::part_kind::tool_call: {
                    next.kind = event_kind::tool_call_start;
                    next.index = calls++;
                    next.id = p.id;
                    next.name = p.name;
                    out.push_back(next);
                    // The arguments in two fragments, as a stream cuts them.
                    next.kind = event_kind::tool_call_arguments;
                    next.text = p.arguments.substr(0, p.arguments.size() / 2);
                    out.push_back(next);
                    next.text = p.arguments.substr(p.arguments.size() / 2);
                    out.push_back(next);
                    break;
                }
                default:
                    break;
            }
        }
    }
    canonical::event end;
    end.kind = event_kind::usage_report;
    end.counts.input = static_cast<int64_t>(request.messages.size());
    end.counts.output = static_cast<int64_t>(out.size());
    out.push_back(end);
    end.kind = request.stream ? event_kind::finished : event_kind::failed;
    end.status = request.opts.max_tokens.value_or(0) % 600;
    end.text = request.opts.user;
    out.push_back(end);
    return out;
}

void check_answers(const canonical::chat_request& request, bool out_of_order) {
    canonical::events events = events_of(request);
    // The same events between the first and the last two in reverse: fragments
    // before their call, signatures before their thinking.
    if (out_of_order && events.size() > 3) std::reverse(events.begin() + 1, events.end() - 2);
    json_ptr whole = parse_object(dialect::anthropic::encode_answer(events), true);
    if (!request.stream) {
        FUZZ_CHECK(type_of(whole.get()) == "error");
    } else {
        FUZZ_CHECK(type_of(whole.get()) == "message");
    }

    dialect::anthropic::stream_encoder encoder;
    std::vector<std::string> frames;
    for (const canonical::event& e : events) encoder.take(e, &frames);
    FUZZ_CHECK(!frames.empty());
    // Blocks are numbered as they start; a delta or a stop names an open
    // one (a call's block stays open beside others until the message ends),
    // and none is open once the message's own events come.
    int64_t blocks = 0;
    std::set<int64_t> open_blocks;
    for (size_t i = 0; i < frames.size(); ++i) {
        json_ptr frame = parse_object(frames[i], true);
        const std::string type = type_of(frame.get());
        if (!request.stream) {
            FUZZ_CHECK(type != "message_stop");
            if (i + 1 == frames.size()) FUZZ_CHECK(type == "error");
            continue;
        }
        if (i == 0) FUZZ_CHECK(type == "message_start");
        if (i + 1 == frames.size()) FUZZ_CHECK(type == "message_stop");
        if (type == "content_block_start") {
            FUZZ_CHECK(index_of(frame.get()) == blocks);
            open_blocks.insert(blocks++);
        } else if (type == "content_block_delta") {
            FUZZ_CHECK(open_blocks.count(index_of(frame.get())) == 1);
        } else if (type == "content_block_stop") {
            FUZZ_CHECK(open_blocks.erase(index_of(frame.get())) == 1);
        } else {
            FUZZ_CHECK(open_blocks.empty());
        }
    }
    if (request.stream) {
        json_object* content = nullptr;
        FUZZ_CHECK(json_object_object_get_ex(whole.get(), "content", &content));
        FUZZ_CHECK(static_cast<int64_t>(json_object_array_length(content)) == blocks);
    }
}

void check_object_text(const std::string& text) {
    json_ptr parsed(parse_whole_json(text.data(), text.size()));
    FUZZ_CHECK(json_object_is_type(parsed.get(), json_type_object));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    canonical::chat_request request;
    std::string error;
    if (!dialect::anthropic::decode_request(text, &request, &error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    json_ptr parsed(parse_json_bytes(text.data(), text.size()));  // as the decoder reads it
    json_object* messages = nullptr;
    if (json_object_object_get_ex(parsed.get(), "messages", &messages) && json_object_is_type(messages, json_type_array))
        FUZZ_CHECK(request.messages.size() == json_object_array_length(messages));
    for (const canonical::message& m : request.messages)
        for (const canonical::part& p : m.parts)
            if (p.kind == canonical::part_kind::tool_call) check_object_text(p.arguments);
    for (const canonical::tool& t : request.tools) check_object_text(t.parameters);
    check_answers(request, false);
    check_answers(request, true);
    return 0;
}
