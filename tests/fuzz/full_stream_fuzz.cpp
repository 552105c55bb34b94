// Fuzzes the full replies of requests that name no format: a provider's
// streamed answer, delivered in pieces split at arbitrary points, through the
// row's decoder and divavo's own frames; the same bytes read as a whole answer; and a client's request
// translated into each dialect's full-mode body.
//
// Checks: the frames do not depend on where the body was split; every frame
// is one JSON object; the stream ends with exactly one last frame (the full
// reply or the error reply) and only text and tool-call frames before it;
// the text frames add up to the reply's content and each call's fragments to
// its arguments; a call's id and name come once; every frame is valid UTF-8. Every translated body is
// JSON without the daemon's own members, and Anthropic's holds only the
// members Anthropic takes.
#include "fuzz_check.h"
#include "fuzz_json.h"
#include "provider/catalogue.h"
#include "provider/full_translation.h"
#include "dialect/dialect_table.h"
#include "answer/formatted_answer.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <json-c/json.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

formatted_answer frames_reader(provider_dialect dialect, bool streamed) {
    return formatted_answer(*dialect::provider_row_for(dialect), dialect::client_row_for(dialect::client_format::frames),
                            dialect::answer_wishes{}, streamed);
}

const char* const k_rows[] = {"openai", "anthropic", "ollama"};
const long k_statuses[] = {200, 200, 429, 500};

struct json_put {
    void operator()(json_object* obj) const { json_object_put(obj); }
};
using json_ptr = std::unique_ptr<json_object, json_put>;

// One JSON object; a frame is valid UTF-8 too, whatever the provider sent
// (a provider's body keeps the client's bytes as they came).
json_ptr parse_object(const std::string& text, bool is_frame = true) {
    json_ptr parsed(parse_whole_json(text.data(), text.size(), is_frame));
    FUZZ_CHECK(json_object_is_type(parsed.get(), json_type_object));
    return parsed;
}

bool has(json_object* obj, const char* name) { return json_object_object_get_ex(obj, name, nullptr); }

std::string_view text_member(json_object* obj, const char* name) {
    json_object* value = nullptr;
    FUZZ_CHECK(json_object_object_get_ex(obj, name, &value) && json_object_is_type(value, json_type_string));
    return {json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value))};
}

struct run_result {
    std::vector<std::string> frames;
    stream_step step;
};

// Feeds the body in pieces whose sizes cycle through `pieces` (empty: whole).
run_result run(provider_dialect dialect, long status, const std::string& body, const std::vector<size_t>& pieces,
               const char* transfer_error, formatted_answer* stream) {
    stream->set_response(status, status == 429 ? std::optional<int64_t>(7) : std::nullopt);
    run_result result{};
    size_t off = 0;
    for (size_t i = 0; off < body.size(); ++i) {
        size_t len = pieces.empty() ? body.size() : pieces[i % pieces.size()];
        len = std::min(len, body.size() - off);
        // A buffer of exactly that length, as libcurl hands it over.
        std::vector<char> copy(body.begin() + off, body.begin() + off + len);
        stream->feed(copy.data(), copy.size(), &result.frames);
        off += len;
    }
    result.step = stream->finish(transfer_error, &result.frames);
    (void)dialect;
    return result;
}

void check_frames(const run_result& result, const formatted_answer& stream) {
    if (stream.out_of_memory()) return;
    FUZZ_CHECK(result.step != stream_step::open);
    FUZZ_CHECK(!result.frames.empty());
    std::string text;
    std::map<int64_t, std::string> arguments;
    std::map<int64_t, int> ids, names;
    for (size_t i = 0; i + 1 < result.frames.size(); ++i) {
        json_ptr frame = parse_object(result.frames[i]);
        FUZZ_CHECK(json_object_object_length(frame.get()) == 1);
        json_object* call = nullptr;
        if (json_object_object_get_ex(frame.get(), "tool_call", &call)) {
            json_object* index = nullptr;
            FUZZ_CHECK(json_object_object_get_ex(call, "index", &index) && json_object_is_type(index, json_type_int));
            int64_t n = json_object_get_int64(index);
            arguments[n].append(text_member(call, "arguments"));
            ids[n] += has(call, "id");
            names[n] += has(call, "name");
            FUZZ_CHECK(ids[n] <= 1 && names[n] <= 1);
        } else {
            text.append(text_member(frame.get(), "delta"));
        }
    }
    json_ptr last = parse_object(result.frames.back());
    if (result.step == stream_step::failed) {
        FUZZ_CHECK(text_member(last.get(), "error").substr(0, 16) == "Provider error: ");
        FUZZ_CHECK(has(last.get(), "status_code"));
        // The journal records what the client was told.
        FUZZ_CHECK(text_member(last.get(), "error") == stream.failure().error);
        return;
    }
    FUZZ_CHECK(has(last.get(), "finish_reason") && has(last.get(), "usage") && !has(last.get(), "error"));
    const full_answer& answer = stream.answer();
    json_object* content = json_object_object_get(last.get(), "content");
    FUZZ_CHECK(answer.content.empty() ? content == nullptr : text_member(last.get(), "content") == answer.content);
    FUZZ_CHECK(text_member(last.get(), "finish_reason") == answer.finish_reason);
    if (result.frames.size() == 1) return;  // a whole answer sent where a stream was asked for
    FUZZ_CHECK(text == answer.content);
    FUZZ_CHECK(arguments.size() <= answer.tool_calls.size());
    for (const auto& [index, fragments] : arguments) {
        FUZZ_CHECK(index >= 0 && static_cast<size_t>(index) < answer.tool_calls.size());
        const full_tool_call& call = answer.tool_calls[static_cast<size_t>(index)];
        // An Anthropic call without fragments takes the input its block began with.
        FUZZ_CHECK(call.arguments == fragments || fragments.empty());
    }
}

void check_stream(const char* row, long status, const std::string& body, const std::vector<size_t>& pieces,
                  const char* transfer_error) {
    const provider_dialect dialect = provider_lookup(row)->dialect;
    formatted_answer whole = frames_reader(dialect, true), split = frames_reader(dialect, true);
    run_result at_once = run(dialect, status, body, {}, transfer_error, &whole);
    run_result in_pieces = run(dialect, status, body, pieces, transfer_error, &split);
    check_frames(in_pieces, split);
    if (!whole.out_of_memory() && !split.out_of_memory()) {
        FUZZ_CHECK(at_once.frames == in_pieces.frames);
        FUZZ_CHECK(at_once.step == in_pieces.step);
    }
}

void check_whole_answer(const char* row, long status, const std::string& body) {
    formatted_answer reader = frames_reader(provider_lookup(row)->dialect, false);
    reader.set_response(status, 3);
    std::vector<std::string> frames;
    reader.feed(body.data(), body.size(), &frames);
    reader.finish(nullptr, &frames);
    if (reader.out_of_memory()) return;
    FUZZ_CHECK(frames.size() == 1);
    const bool ok = reader.step() == stream_step::answered;
    json_ptr reply = parse_object(frames[0]);
    FUZZ_CHECK(has(reply.get(), ok ? "finish_reason" : "error"));
    if (!ok) FUZZ_CHECK(reader.failure().error.size() <= 1023);
    FUZZ_CHECK(!ok || status < 400);
}

void check_request(const std::string& request_text) {
    json_ptr request(parse_whole_json(request_text.data(), request_text.size()));
    if (!json_object_is_type(request.get(), json_type_object)) return;
    static const char* const k_anthropic_members[] = {"model", "max_tokens", "system", "messages", "tools",
                                                      "tool_choice", "stop_sequences", "temperature", "top_p", "stream"};
    for (const char* row : k_rows) {
        char* text = full_request_body_text(request.get(), provider_lookup(row));
        FUZZ_CHECK(text != nullptr);
        json_ptr body = parse_object(text, false);
        free(text);
        FUZZ_CHECK(!has(body.get(), "reply") && !has(body.get(), "provider") && !has(body.get(), "token"));
        FUZZ_CHECK(json_object_is_type(json_object_object_get(body.get(), "model"), json_type_string));
        if (provider_lookup(row)->dialect != provider_dialect::anthropic) {
            if (asks_stream(request.get())) FUZZ_CHECK(has(body.get(), "stream_options"));
            continue;
        }
        json_object_object_foreach(body.get(), key, value) {
            (void)value;
            bool known = false;
            for (const char* name : k_anthropic_members) known = known || strcmp(key, name) == 0;
            FUZZ_CHECK(known);
        }
        FUZZ_CHECK(json_object_is_type(json_object_object_get(body.get(), "messages"), json_type_array));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const char* row = k_rows[input.ConsumeIntegralInRange<size_t>(0, std::size(k_rows) - 1)];
    const long status = k_statuses[input.ConsumeIntegralInRange<size_t>(0, std::size(k_statuses) - 1)];
    std::vector<size_t> pieces{input.ConsumeIntegralInRange<size_t>(1, 64), input.ConsumeIntegralInRange<size_t>(1, 4096)};
    const bool transfer_failed = input.ConsumeBool();
    const std::string request = input.ConsumeRandomLengthString(4096);
    const std::string body = input.ConsumeRemainingBytesAsString();

    check_stream(row, status, body, pieces, transfer_failed ? "transfer closed with outstanding read data remaining" : nullptr);
    check_whole_answer(row, status, body);
    check_request(request);
    return 0;
}
