// Canonical answer events written as Anthropic Messages answers: the whole
// `message` object, the streamed events in Anthropic's order with its block
// indices, and the error object with the status beside it.
#include "dialect/anthropic/answer_encode.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>
#include <vector>

namespace {

using namespace canonical;

event started(const char* id = "msg_1", const char* model = "claude-x") {
    event e;
    e.kind = event_kind::started;
    e.id = id;
    e.model = model;
    return e;
}

event with_text(event_kind kind, std::string text) {
    event e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
}
event text(std::string t) { return with_text(event_kind::text_delta, std::move(t)); }
event think(std::string t) { return with_text(event_kind::reasoning_delta, std::move(t)); }
event sign(std::string t) { return with_text(event_kind::reasoning_signature, std::move(t)); }
event redacted(std::string t) { return with_text(event_kind::redacted_reasoning, std::move(t)); }

event call(int index, const char* id, const char* name) {
    event e;
    e.kind = event_kind::tool_call_start;
    e.index = index;
    e.id = id;
    e.name = name;
    return e;
}

event args(int index, std::string fragment) {
    event e = with_text(event_kind::tool_call_arguments, std::move(fragment));
    e.index = index;
    return e;
}

event counts(std::optional<int64_t> in, std::optional<int64_t> out, std::optional<int64_t> read = {},
             std::optional<int64_t> write = {}) {
    event e;
    e.kind = event_kind::usage_report;
    e.counts.input = in;
    e.counts.output = out;
    e.counts.cache_read = read;
    e.counts.cache_write = write;
    return e;
}

event done(finish reason, const char* provider_reason = "", const char* stop_sequence = "") {
    event e;
    e.kind = event_kind::finished;
    e.reason = reason;
    e.provider_reason = provider_reason;
    e.stop_sequence = stop_sequence;
    return e;
}

event failed(long status, const char* message, std::optional<int64_t> retry_after = {}) {
    event e;
    e.kind = event_kind::failed;
    e.status = status;
    e.text = message;
    e.retry_after_s = retry_after;
    return e;
}

std::string frames_of(const events& in) {
    dialect::anthropic::stream_encoder encoder;
    std::vector<std::string> frames;
    for (const event& e : in) encoder.take(e, &frames);
    std::string out;
    for (const std::string& f : frames) out += f + "\n";
    return out;
}

const std::string k_usage_zero =
    R"("usage":{"input_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":0})";

TEST(AnthropicAnswerEncode, WritesWholeMessages) {
    struct {
        const char* name;
        events in;
        std::string expected;
    } cases[] = {
        {"thinking, redacted thinking, text and two tool calls, with every usage class",
         {started(), counts(10, std::nullopt, 100, 5), think("Let me "), think("check."), sign("SIG"), redacted("OPAQUE"),
          text("Checking"), text(" now/"), call(0, "toolu_a", "weather"), args(0, R"({"city":)"), call(1, "toolu_b", "time"),
          args(1, R"({"tz":"CET"})"), args(0, R"("Oslo"})"), counts(std::nullopt, 42), done(finish::tool_calls, "tool_use")},
         R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[)"
         R"({"type":"thinking","thinking":"Let me check.","signature":"SIG"},{"type":"redacted_thinking","data":"OPAQUE"},)"
         R"({"type":"text","text":"Checking now/"},{"type":"tool_use","id":"toolu_a","name":"weather","input":{"city":"Oslo"}},)"
         R"({"type":"tool_use","id":"toolu_b","name":"time","input":{"tz":"CET"}}],)"
         R"("stop_reason":"tool_use","stop_sequence":null,)"
         R"("usage":{"input_tokens":10,"cache_creation_input_tokens":5,"cache_read_input_tokens":100,"output_tokens":42}})"},
        {"a stop sequence the provider named",
         {started(), text("a"), done(finish::stop, "stop_sequence", "END")},
         R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[{"type":"text","text":"a"}],)"
         R"("stop_reason":"stop_sequence","stop_sequence":"END",)" + k_usage_zero + "}"},
        {"cut at the limit; arguments that are no object give {}",
         {started(), call(0, "t", "f"), args(0, R"({"a":)"), done(finish::length)},
         R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[)"
         R"({"type":"tool_use","id":"t","name":"f","input":{}}],"stop_reason":"max_tokens","stop_sequence":null,)" + k_usage_zero + "}"},
        {"a plain stop, a refusal, thinking signed twice",
         {started(), think("a"), sign("S1"), think("b"), sign("S2"), done(finish::refusal)},
         R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[)"
         R"({"type":"thinking","thinking":"a","signature":"S1"},{"type":"thinking","thinking":"b","signature":"S2"}],)"
         R"("stop_reason":"refusal","stop_sequence":null,)" + k_usage_zero + "}"},
        {"an empty answer", {started(), done(finish::stop, "end_turn")},
         R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[],)"
         R"("stop_reason":"end_turn","stop_sequence":null,)" + k_usage_zero + "}"},
        {"a rate limit with its retry time", {started(), text("partial"), failed(429, "Slow down", 7)},
         R"({"type":"error","error":{"type":"rate_limit_error","message":"Slow down"},"divavo":{"status_code":429,"retry_after":7}})"},
        {"a failed transfer", {failed(0, "Connection refused")},
         R"({"type":"error","error":{"type":"api_error","message":"Connection refused"},"divavo":{"status_code":0}})"},
        {"events that stop without an ending", {started(), text("a")},
         R"({"type":"error","error":{"type":"api_error","message":"The answer ended before it was finished"},"divavo":{"status_code":0}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(dialect::anthropic::encode_answer(c.in), c.expected) << c.name;
}

TEST(AnthropicAnswerEncode, ErrorTypesFollowTheStatus) {
    const std::pair<long, const char*> cases[] = {
        {400, "invalid_request_error"}, {401, "authentication_error"}, {403, "permission_error"},
        {404, "not_found_error"},       {413, "request_too_large"},    {429, "rate_limit_error"},
        {529, "overloaded_error"},      {500, "api_error"},            {503, "api_error"},
    };
    for (const auto& [status, type] : cases) {
        std::string text = dialect::anthropic::encode_answer({failed(status, "m")});
        EXPECT_NE(text.find(std::string(R"("error":{"type":")") + type + "\""), std::string::npos) << status << text;
        EXPECT_EQ(frames_of({failed(status, "m")}), text + "\n") << status;
    }
}

TEST(AnthropicAnswerEncode, GivesAnIdWhereNoneCame) {
    std::string text = dialect::anthropic::encode_answer({started("", "m"), call(0, "", "f"), done(finish::tool_calls)});
    std::unique_ptr<json_object, decltype(&json_object_put)> obj(json_tokener_parse(text.c_str()), json_object_put);
    std::string id = json_object_get_string(json_object_object_get(obj.get(), "id"));
    EXPECT_EQ(id.substr(0, 4), "msg_");
    EXPECT_EQ(id.size(), 28u);
    json_object* block = json_object_array_get_idx(json_object_object_get(obj.get(), "content"), 0);
    std::string call_id = json_object_get_string(json_object_object_get(block, "id"));
    EXPECT_EQ(call_id.substr(0, 6), "toolu_");
    EXPECT_NE(dialect::anthropic::encode_answer({started("", "m"), done(finish::stop)}).substr(0, 36),
              dialect::anthropic::encode_answer({started("", "m"), done(finish::stop)}).substr(0, 36));
}

TEST(AnthropicAnswerEncode, StreamsAnthropicsEventsInOrder) {
    const std::string start =
        R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-x",)"
        R"("content":[],"stop_reason":null,"stop_sequence":null,)";
    struct {
        const char* name;
        events in;
        std::string expected;
    } cases[] = {
        {"thinking with its signature, text, a tool call; input counts in message_start",
         {started(), counts(10, 1, 100, 5), think("Hmm"), think(" ok"), sign("SIG"), text("Hi"), text(" there"),
          call(0, "toolu_a", "weather"), args(0, R"({"city")"), args(0, R"(:"Oslo"})"), counts(std::nullopt, 30),
          done(finish::tool_calls, "tool_use")},
         start + R"("usage":{"input_tokens":10,"cache_creation_input_tokens":5,"cache_read_input_tokens":100,"output_tokens":1}}})" "\n"
         R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})" "\n"
         R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Hmm"}})" "\n"
         R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":" ok"}})" "\n"
         R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"SIG"}})" "\n"
         R"({"type":"content_block_stop","index":0})" "\n"
         R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})" "\n"
         R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Hi"}})" "\n"
         R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":" there"}})" "\n"
         R"({"type":"content_block_stop","index":1})" "\n"
         R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_a","name":"weather","input":{}}})" "\n"
         R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"city\""}})" "\n"
         R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":":\"Oslo\"}"}})" "\n"
         R"({"type":"content_block_stop","index":2})" "\n"
         R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},)"
         R"("usage":{"input_tokens":10,"cache_creation_input_tokens":5,"cache_read_input_tokens":100,"output_tokens":30}})" "\n"
         R"({"type":"message_stop"})" "\n"},
        {"each call its own block, a repeated start ignored, a fragment after the next call's start still its "
         "own call's; redacted thinking a block of its own; counts known only at the end",
         {started(), redacted("OPAQUE"), call(0, "a", "f"), args(0, "{}"), call(1, "b", "g"), call(1, "b", "g"),
          args(0, "late"), args(1, "{}"),
          counts(7, 3), done(finish::stop, "stop_sequence", "END")},
         start + R"("usage":{"input_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":0}}})" "\n"
         R"({"type":"content_block_start","index":0,"content_block":{"type":"redacted_thinking","data":"OPAQUE"}})" "\n"
         R"({"type":"content_block_stop","index":0})" "\n"
         R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"a","name":"f","input":{}}})" "\n"
         R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{}"}})" "\n"
         R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"b","name":"g","input":{}}})" "\n"
         R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"late"}})" "\n"
         R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{}"}})" "\n"
         R"({"type":"content_block_stop","index":1})" "\n"
         R"({"type":"content_block_stop","index":2})" "\n"
         R"({"type":"message_delta","delta":{"stop_reason":"stop_sequence","stop_sequence":"END"},)"
         R"("usage":{"input_tokens":7,"output_tokens":3}})" "\n"
         R"({"type":"message_stop"})" "\n"},
        {"a call's fragments around another block's text: each to its own block, the blocks closed in index order",
         {started(), call(0, "toolu_a", "f"), args(0, R"({"a":)"), text("Hi"), args(0, "1}"), done(finish::tool_calls, "tool_use")},
         start + R"("usage":{"input_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":0}}})" "\n"
         R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_a","name":"f","input":{}}})" "\n"
         R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})" "\n"
         R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})" "\n"
         R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Hi"}})" "\n"
         R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"1}"}})" "\n"
         R"({"type":"content_block_stop","index":0})" "\n"
         R"({"type":"content_block_stop","index":1})" "\n"
         R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":0}})" "\n"
         R"({"type":"message_stop"})" "\n"},
        {"a signature with no thinking text, then more thinking: two blocks",
         {started(), sign("S1"), think("b"), done(finish::length)},
         start + R"("usage":{"input_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":0}}})" "\n"
         R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})" "\n"
         R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"S1"}})" "\n"
         R"({"type":"content_block_stop","index":0})" "\n"
         R"({"type":"content_block_start","index":1,"content_block":{"type":"thinking","thinking":"","signature":""}})" "\n"
         R"({"type":"content_block_delta","index":1,"delta":{"type":"thinking_delta","thinking":"b"}})" "\n"
         R"({"type":"content_block_stop","index":1})" "\n"
         R"({"type":"message_delta","delta":{"stop_reason":"max_tokens","stop_sequence":null},"usage":{"output_tokens":0}})" "\n"
         R"({"type":"message_stop"})" "\n"},
        {"a stream cut after some text ends in one error event, nothing after it",
         {started(), text("Hel"), failed(0, "transfer closed"), text("lo"), done(finish::stop)},
         start + R"("usage":{"input_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":0}}})" "\n"
         R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})" "\n"
         R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})" "\n"
         R"({"type":"error","error":{"type":"api_error","message":"transfer closed"},"divavo":{"status_code":0}})" "\n"},
        {"an error before anything began: the error event alone", {started(), failed(529, "Overloaded", 30)},
         R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"},"divavo":{"status_code":529,"retry_after":30}})" "\n"},
        {"an empty answer still has message_start", {started(), done(finish::stop, "end_turn")},
         start + R"("usage":{"input_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":0}}})" "\n"
         R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":0}})" "\n"
         R"({"type":"message_stop"})" "\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(frames_of(c.in), c.expected) << c.name;
}

// Written text is valid UTF-8 whatever bytes the provider sent.
TEST(AnthropicAnswerEncode, RepairsBadUtf8) {
    std::string whole = dialect::anthropic::encode_answer({started(), text("a\xff"), done(finish::stop)});
    EXPECT_NE(whole.find("\"text\":\"a\xEF\xBF\xBD\""), std::string::npos) << whole;
    std::string streamed = frames_of({started(), text("a\xff"), done(finish::stop)});
    EXPECT_NE(streamed.find("\"text\":\"a\xEF\xBF\xBD\""), std::string::npos) << streamed;
}

}  // namespace
