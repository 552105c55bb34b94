// Fuzzes what an OpenAI chat client controls: its request text, read into
// the canonical chat, and (so that any bytes a client or a model may send
// pass through the writer too) the request's texts answered back as a whole
// chat.completion and as a stream of chunks.
//
// Checks: a refusal has a message; an accepted request's tool schemas and
// response format are JSON; every answer object and chunk is one JSON text of
// valid UTF-8, and the whole answer's content is the texts given, bad bytes
// replaced.
#include "base/utf8_repair.h"
#include "dialect/openai_chat/answer_encode.h"
#include "dialect/openai_chat/request_decode.h"
#include "fuzz_check.h"
#include "fuzz_json.h"

#include <json-c/json.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool is_json(const std::string& text, bool validate_utf8) {
    json_object* parsed = parse_whole_json(text.data(), text.size(), validate_utf8);
    json_object_put(parsed);
    return parsed != nullptr;
}

// The request's texts as the events of an answer: text parts as text,
// reasoning as reasoning, assistant calls as calls.
canonical::events answer_of(const canonical::chat_request& request, std::string* content) {
    canonical::events out;
    canonical::event e;
    e.kind = canonical::event_kind::started;
    e.model = request.model;
    out.push_back(e);
    int calls = 0;
    for (const canonical::message& m : request.messages) {
        for (const canonical::part& p : m.parts) {
            canonical::event delta;
            delta.text = p.text;
            if (p.kind == canonical::part_kind::text) {
                delta.kind = canonical::event_kind::text_delta;
                content->append(p.text);
            } else if (p.kind == canonical::part_kind::reasoning) {
                delta.kind = canonical::event_kind::reasoning_delta;
            } else if (p.kind == canonical::part_kind::tool_call) {
                canonical::event start;
                start.kind = canonical::event_kind::tool_call_start;
                start.index = calls;
                start.id = p.id;
                start.name = p.name;
                out.push_back(start);
                delta.kind = canonical::event_kind::tool_call_arguments;
                delta.index = calls++;
                delta.text = p.arguments;
            } else {
                continue;
            }
            out.push_back(delta);
        }
    }
    canonical::event end;
    end.kind = canonical::event_kind::finished;
    end.reason = calls > 0 ? canonical::finish::tool_calls : canonical::finish::stop;
    out.push_back(end);
    return out;
}

void check_answers(const canonical::chat_request& request, bool include_usage) {
    std::string content;
    const canonical::events events = answer_of(request, &content);

    const std::string whole = dialect::openai_chat::encode_answer(events, request.model);
    json_object* parsed = parse_whole_json(whole.data(), whole.size(), true);
    FUZZ_CHECK(parsed != nullptr);
    json_object* choices = nullptr;
    FUZZ_CHECK(json_object_object_get_ex(parsed, "choices", &choices));
    json_object* message = nullptr;
    FUZZ_CHECK(json_object_object_get_ex(json_object_array_get_idx(choices, 0), "message", &message));
    json_object* text = nullptr;
    FUZZ_CHECK(json_object_object_get_ex(message, "content", &text));
    utf8_repair(content);
    if (content.empty()) {
        FUZZ_CHECK(text == nullptr);
    } else {
        FUZZ_CHECK(static_cast<size_t>(json_object_get_string_len(text)) == content.size() &&
                   memcmp(json_object_get_string(text), content.data(), content.size()) == 0);
    }
    json_object_put(parsed);

    dialect::openai_chat::stream_encoder encoder(include_usage, request.model);
    std::vector<std::string> frames;
    for (const canonical::event& e : events) encoder.take(e, &frames);
    FUZZ_CHECK(encoder.ended());
    for (const std::string& frame : frames) FUZZ_CHECK(is_json(frame, true));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view json(reinterpret_cast<const char*>(data), size);
    canonical::chat_request request;
    dialect::openai_chat::client_wishes wishes;
    std::string error;
    if (!dialect::openai_chat::decode_request(json, &request, &error, &wishes)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    for (const canonical::tool& tool : request.tools) FUZZ_CHECK(is_json(tool.parameters, false));
    if (!request.opts.response_format.empty()) FUZZ_CHECK(is_json(request.opts.response_format, false));
    check_answers(request, wishes.include_usage);
    return 0;
}
