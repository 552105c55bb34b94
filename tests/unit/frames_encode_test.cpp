// divavo's own frames written from canonical events, checked against the
// bytes the answer path writes, streamed and whole, from the provider
// answers those events stand for.
#include "dialect/frames/answer_encode.h"
#include "provider/catalogue.h"
#include "frames_reader.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using canonical::event;
using canonical::event_kind;
using canonical::events;
using canonical::finish;

// ---- canonical events, briefly

event started(const char* model) {
    event e;
    e.kind = event_kind::started;
    e.model = model;
    return e;
}

event with_text(event_kind kind, std::string text, int index = 0) {
    event e;
    e.kind = kind;
    e.text = std::move(text);
    e.index = index;
    return e;
}

event text(std::string t) { return with_text(event_kind::text_delta, std::move(t)); }
event thinking(std::string t) { return with_text(event_kind::reasoning_delta, std::move(t)); }
event arguments(int index, std::string fragment) {
    return with_text(event_kind::tool_call_arguments, std::move(fragment), index);
}

event call_start(int index, const char* id, const char* name, std::string first_fragment = "") {
    event e = with_text(event_kind::tool_call_start, std::move(first_fragment), index);
    e.id = id;
    e.name = name;
    return e;
}

struct counts {  // the classes a report gives; designated, the rest left out
    std::optional<int64_t> input = {}, output = {}, cache_read = {}, cache_write = {}, reasoning = {};
};

event usage(counts c) {
    event e;
    e.kind = event_kind::usage_report;
    e.counts = {c.input, c.output, c.cache_read, c.cache_write, c.reasoning};
    return e;
}

event finished(finish reason, const char* provider_reason) {
    event e;
    e.kind = event_kind::finished;
    e.reason = reason;
    e.provider_reason = provider_reason;
    return e;
}

event failed(long status, std::string message, std::optional<int64_t> retry_after_s = std::nullopt) {
    event e = with_text(event_kind::failed, std::move(message));
    e.status = status;
    e.retry_after_s = retry_after_s;
    return e;
}

// ---- provider bodies

std::string openai_body(const std::vector<std::string>& chunks) {
    std::string body;
    for (const std::string& chunk : chunks) body += "data: " + chunk + "\n\n";
    return body;
}

std::string anthropic_body(const std::vector<std::string>& events) {
    std::string body;
    for (const std::string& data : events) {
        json_object* parsed = json_tokener_parse(data.c_str());
        json_object* type = nullptr;
        std::string name = json_object_object_get_ex(parsed, "type", &type) ? json_object_get_string(type) : "";
        json_object_put(parsed);
        body += "event: " + name + "\ndata: " + data + "\n\n";
    }
    return body;
}

// ---- both sides

struct stream_case {
    const char* name;
    const char* row;
    long status;
    std::optional<int64_t> retry_after_s;
    std::string body;
    const char* transfer_error;  // null: the body ended cleanly
    events canonical;
};

std::vector<std::string> frames_of_stream(const stream_case& c) {
    formatted_answer stream = frames_reader(provider_lookup(c.row)->dialect);
    stream.set_response(c.status, c.retry_after_s);
    std::vector<std::string> frames;
    stream.feed(c.body.data(), c.body.size(), &frames);
    stream.finish(c.transfer_error, &frames);
    EXPECT_NE(stream.step(), stream_step::open) << c.name;
    return frames;
}

std::vector<std::string> frames_of_events(const events& list) {
    dialect::frames::stream_encoder encoder;
    std::vector<std::string> frames;
    for (const event& e : list) encoder.take(e, &frames);
    EXPECT_TRUE(encoder.ended());
    return frames;
}

const std::string k_anthropic_start =
    R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-x",)"
    R"("content":[],"stop_reason":null,"usage":{"input_tokens":10,"cache_read_input_tokens":100,)"
    R"("cache_creation_input_tokens":5,"output_tokens":1}}})";

// A message longer than the error reply holds, a 3-byte character across the cut.
const std::string k_long_message = std::string(1005, 'x') + "\xE2\x82\xAC" + std::string(100, 'y');

TEST(FramesEncoder, WritesTheStreamedReadersBytes) {
    const stream_case cases[] = {
        {"OpenAI text with every usage class", "openai", 200, {},
         openai_body({
             R"({"id":"c1","model":"gpt-x","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})",
             R"({"model":"gpt-x","choices":[{"index":0,"delta":{"content":"Hel"}}]})",
             R"({"model":"gpt-x","choices":[{"index":0,"delta":{"content":"lo / \"you\"\n"},"finish_reason":"stop"}]})",
             R"({"model":"gpt-x","choices":[],"usage":{"prompt_tokens":9,"completion_tokens":3,)"
             R"("prompt_tokens_details":{"cached_tokens":4},"completion_tokens_details":{"reasoning_tokens":1}}})",
             "[DONE]",
         }),
         nullptr,
         {started("gpt-x"), text("Hel"), text("lo / \"you\"\n"),
          usage({.input = 5, .output = 3, .cache_read = 4, .reasoning = 1}), finished(finish::stop, "stop")}},
        {"OpenAI calls: empty first fragment, a whole call in one chunk, a name repeated", "openai", 200, {},
         openai_body({
             R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"get_weather","arguments":""}}]}}]})",
             R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"city\":"}}]}}]})",
             R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_b","function":{"name":"get_time","arguments":"{}"}}]}}]})",
             R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"get_weather","arguments":"\"Oslo\"}"}}]},"finish_reason":"tool_calls"}]})",
             "[DONE]",
         }),
         nullptr,
         {call_start(0, "call_a", "get_weather"), arguments(0, "{\"city\":"), call_start(1, "call_b", "get_time", "{}"),
          call_start(0, "call_a", "get_weather", "\"Oslo\"}"), finished(finish::tool_calls, "tool_calls")}},
        {"OpenAI: a word the reply does not know, after calls", "openai", 200, {},
         openai_body({
             R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"eos"}]})",
             "[DONE]",
         }),
         nullptr, {call_start(0, "a", "f", "{}"), finished(finish::stop, "eos")}},
        {"Ollama's own counts", "ollama", 200, {},
         openai_body({R"({"model":"llama3","choices":[{"delta":{"content":"ok"},"finish_reason":"length"}]})",
                      R"({"choices":[],"prompt_eval_count":5,"eval_count":7,"usage":{"prompt_tokens":1,"completion_tokens":2}})",
                      "[DONE]"}),
         nullptr, {started("llama3"), text("ok"), usage({.input = 5, .output = 7}), finished(finish::length, "length")}},
        {"bad bytes in text and arguments", "openai", 200, {},
         openai_body({"{\"choices\":[{\"delta\":{\"content\":\"a\xff\xc3\"}}]}",
                      "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"x\",\"function\":{\"name\":\"n\",\"arguments\":\"{\\\"q\\\":\\\"\xe2\x82\\\"}\"}}]},\"finish_reason\":\"tool_calls\"}]}",
                      "[DONE]"}),
         nullptr,
         {text("a\xff\xc3"), call_start(0, "x", "n", "{\"q\":\"\xe2\x82\"}"), finished(finish::tool_calls, "tool_calls")}},
        {"OpenAI error object mid-stream", "openai", 200, {},
         openai_body({R"({"choices":[{"delta":{"content":"Hi"}}]})",
                      R"({"error":{"message":"Rate limit reached","type":"requests","code":429}})"}),
         nullptr, {text("Hi"), failed(429, "Rate limit reached")}},
        {"[DONE] without a finish reason", "openai", 200, {},
         openai_body({R"({"choices":[{"delta":{"content":"Hi"}}]})", "[DONE]"}), nullptr,
         {text("Hi"), failed(200, "the answer stream ended without a finish reason")}},
        {"cut before its final event", "openai", 200, {},
         openai_body({R"({"choices":[{"delta":{"content":"Hi"},"finish_reason":"stop"}]})"}), nullptr,
         {text("Hi"), failed(200, "the answer stream ended before its final event")}},
        {"the transfer failed: libcurl's text, status 0", "openai", 200, {},
         openai_body({R"({"choices":[{"delta":{"content":"Hi"}}]})"}),
         "Operation timed out after 300000 milliseconds with 2 bytes received",
         {text("Hi"), failed(0, "Operation timed out after 300000 milliseconds with 2 bytes received")}},
        {"an error status with Retry-After", "groq", 429, 12, R"({"error":{"message":"slow down"}})", nullptr,
         {failed(429, "slow down", 12)}},
        {"an error message past the bound, cut on a character", "openai", 500, {},
         R"({"error":{"message":")" + k_long_message + R"("}})", nullptr, {failed(500, k_long_message)}},
        {"Anthropic text, tool calls with fragments and whole, cache usage", "anthropic", 200, {},
         anthropic_body({
             k_anthropic_start,
             R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
             R"({"type":"ping"})",
             R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Let me check."}})",
             R"({"type":"content_block_stop","index":0})",
             R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"get_weather","input":{}}})",
             R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":""}})",
             R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"city\": "}})",
             R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"Oslo\"}"}})",
             R"({"type":"content_block_stop","index":1})",
             R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_2","name":"now","input":{}}})",
             R"({"type":"content_block_stop","index":2})",
             R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":42}})",
             R"({"type":"message_stop"})",
         }),
         nullptr,
         {started("claude-x"), usage({.input = 10, .output = 1, .cache_read = 100, .cache_write = 5}), text("Let me check."),
          call_start(0, "toolu_1", "get_weather"), arguments(0, ""), arguments(0, "{\"city\": "), arguments(0, "\"Oslo\"}"),
          call_start(1, "toolu_2", "now"), arguments(1, "{}"), usage({.output = 42}),
          finished(finish::tool_calls, "tool_use")}},
        {"OpenAI-compatible reasoning_content before the text, OpenRouter's reasoning alone, never both", "llmstudio",
         200, {},
         openai_body({
             R"({"model":"qwq","choices":[{"index":0,"delta":{"role":"assistant","reasoning_content":"Let me "}}]})",
             R"({"choices":[{"index":0,"delta":{"reasoning_content":"think.","reasoning":"think."}}]})",
             R"({"choices":[{"index":0,"delta":{"reasoning":" \"Ok\"","content":"Hi"}}]})",
             R"({"choices":[{"index":0,"delta":{"reasoning_content":"","content":"!"},"finish_reason":"stop"}]})",
             R"({"choices":[],"usage":{"prompt_tokens":4,"completion_tokens":9,"completion_tokens_details":{"reasoning_tokens":6}}})",
             "[DONE]",
         }),
         nullptr,
         {started("qwq"), thinking("Let me "), thinking("think."), thinking(" \"Ok\""), text("Hi"), text("!"),
          usage({.input = 4, .output = 9, .reasoning = 6}), finished(finish::stop, "stop")}},
        {"Anthropic thinking block with its signature, then text", "anthropic", 200, {},
         anthropic_body({
             k_anthropic_start,
             R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})",
             R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Two "}})",
             R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"steps."}})",
             R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig/+=="}})",
             R"({"type":"content_block_stop","index":0})",
             R"({"type":"content_block_start","index":1,"content_block":{"type":"redacted_thinking","data":"opaque"}})",
             R"({"type":"content_block_stop","index":1})",
             R"({"type":"content_block_start","index":2,"content_block":{"type":"text","text":""}})",
             R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"Done."}})",
             R"({"type":"content_block_stop","index":2})",
             R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":30}})",
             R"({"type":"message_stop"})",
         }),
         nullptr,
         {started("claude-x"), usage({.input = 10, .output = 1, .cache_read = 100, .cache_write = 5}), thinking("Two "),
          thinking("steps."), with_text(event_kind::reasoning_signature, "sig/+=="),
          with_text(event_kind::redacted_reasoning, "opaque"), text("Done."), usage({.output = 30}),
          finished(finish::stop, "end_turn")}},
        {"Anthropic refusal", "anthropic", 200, {},
         anthropic_body({
             k_anthropic_start,
             R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"No."}})",
             R"({"type":"message_delta","delta":{"stop_reason":"refusal"},"usage":{"output_tokens":2}})",
             R"({"type":"message_stop"})",
         }),
         nullptr,
         {started("claude-x"), usage({.input = 10, .output = 1, .cache_read = 100, .cache_write = 5}), text("No."),
          usage({.output = 2}), finished(finish::refusal, "refusal")}},
        {"Anthropic error event", "anthropic", 200, {},
         anthropic_body({
             k_anthropic_start,
             R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Once"}})",
             R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
         }),
         nullptr,
         {started("claude-x"), usage({.input = 10, .output = 1, .cache_read = 100, .cache_write = 5}), text("Once"),
          failed(529, "Overloaded")}},
        {"Anthropic message_stop without a stop reason", "anthropic", 200, {},
         anthropic_body({k_anthropic_start, R"({"type":"message_stop"})"}), nullptr,
         {started("claude-x"), usage({.input = 10, .output = 1, .cache_read = 100, .cache_write = 5}),
          failed(200, "the answer stream ended without a stop reason")}},
    };
    for (const stream_case& c : cases) {
        const std::vector<std::string> today = frames_of_stream(c);
        EXPECT_EQ(frames_of_events(c.canonical), today) << c.name;
        EXPECT_EQ(dialect::frames::encode_answer(c.canonical), today.back()) << c.name;
    }
}

struct whole_case {
    const char* name;
    const char* row;
    long status;
    std::optional<int64_t> retry_after_s;
    std::string body;
    events canonical;
};

TEST(FramesEncoder, WritesTheWholeReadersBytes) {
    const whole_case cases[] = {
        {"OpenAI text with every usage class", "openai", 200, {},
         R"({"model":"gpt-x","choices":[{"message":{"role":"assistant","content":"Hi/there"},"finish_reason":"stop"}],)"
         R"("usage":{"prompt_tokens":9,"completion_tokens":3,"prompt_tokens_details":{"cached_tokens":4},)"
         R"("completion_tokens_details":{"reasoning_tokens":1}}})",
         {started("gpt-x"), text("Hi/there"), usage({.input = 5, .output = 3, .cache_read = 4, .reasoning = 1}),
          finished(finish::stop, "stop")}},
        {"OpenAI calls, no text, no model", "groq", 200, {},
         R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}},)"
         R"({"id":"c2","type":"function","function":{"name":"g","arguments":"{}"}}]},"finish_reason":"tool_calls"}],)"
         R"("usage":{"prompt_tokens":20,"completion_tokens":8}})",
         {call_start(0, "c1", "f", "{\"a\":1}"), call_start(1, "c2", "g", "{}"), usage({.input = 20, .output = 8}),
          finished(finish::tool_calls, "tool_calls")}},
        {"a whole answer where a stream was asked for", "openai", 200, {},
         R"({"model":"m","choices":[{"message":{"content":"whole"},"finish_reason":"length"}]})",
         {started("m"), text("whole"), finished(finish::length, "length")}},
        {"Anthropic text and a call, cache reads and writes", "anthropic", 200, {},
         R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[{"type":"text","text":"Checking."},)"
         R"({"type":"tool_use","id":"toolu_1","name":"get","input":{"q":"x"}}],"stop_reason":"tool_use",)"
         R"("usage":{"input_tokens":10,"cache_read_input_tokens":100,"cache_creation_input_tokens":5,"output_tokens":7}})",
         {started("claude-x"), text("Checking."), call_start(0, "toolu_1", "get", "{\"q\":\"x\"}"),
          usage({.input = 10, .output = 7, .cache_read = 100, .cache_write = 5}), finished(finish::tool_calls, "tool_use")}},
        {"Anthropic cut at the limit", "anthropic", 200, {},
         R"({"model":"claude-x","content":[{"type":"text","text":"Lo"}],"stop_reason":"max_tokens","usage":{"output_tokens":2}})",
         {started("claude-x"), text("Lo"), usage({.output = 2}), finished(finish::length, "max_tokens")}},
        {"OpenAI-compatible reasoning_content beside the text", "llmstudio", 200, {},
         R"({"model":"qwq","choices":[{"message":{"role":"assistant","content":"Hi","reasoning_content":"Think first."},"finish_reason":"stop"}]})",
         {started("qwq"), thinking("Think first."), text("Hi"), finished(finish::stop, "stop")}},
        {"OpenRouter's reasoning where reasoning_content is absent", "openrouter", 200, {},
         R"({"model":"r1","choices":[{"message":{"role":"assistant","content":"Hi","reasoning":"Hmm."},"finish_reason":"stop"}]})",
         {started("r1"), thinking("Hmm."), text("Hi"), finished(finish::stop, "stop")}},
        {"both sent: the same text counted once", "openrouter", 200, {},
         R"({"choices":[{"message":{"content":null,"reasoning_content":"Once.","reasoning":"Once.","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})",
         {thinking("Once."), call_start(0, "c1", "f", "{}"), finished(finish::tool_calls, "tool_calls")}},
        {"Anthropic thinking blocks' text, not their signatures or redacted data", "anthropic", 200, {},
         R"({"model":"claude-x","content":[{"type":"thinking","thinking":"First, ","signature":"sig1"},{"type":"redacted_thinking","data":"opaque"},)"
         R"({"type":"thinking","thinking":"then.","signature":"sig2"},{"type":"text","text":"Answer."}],"stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":20}})",
         {started("claude-x"), thinking("First, "), with_text(event_kind::reasoning_signature, "sig1"),
          with_text(event_kind::redacted_reasoning, "opaque"), thinking("then."),
          with_text(event_kind::reasoning_signature, "sig2"), text("Answer."), usage({.input = 3, .output = 20}),
          finished(finish::stop, "end_turn")}},
        {"Anthropic error body", "anthropic", 401, {},
         R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
         {failed(401, "invalid x-api-key")}},
        {"an empty error body with Retry-After", "openai", 503, 30, "",
         {failed(503, "HTTP status 503 with an empty body", 30)}},
    };
    for (const whole_case& c : cases) {
        formatted_answer reader = frames_reader(provider_lookup(c.row)->dialect, false);
        reader.set_response(c.status, c.retry_after_s);
        std::vector<std::string> read;
        reader.feed(c.body.data(), c.body.size(), &read);
        reader.finish(nullptr, &read);
        ASSERT_EQ(read.size(), 1u) << c.name;
        EXPECT_EQ(dialect::frames::encode_answer(c.canonical), read[0]) << c.name;
    }
}

// What the frames gain when the provider reasons, and what they leave out.
TEST(FramesEncoder, ReasoningFramesAndMember) {
    const events answer = {
        started("r1"),
        thinking("Let me "),
        thinking("think."),
        with_text(event_kind::reasoning_signature, "sig=="),
        with_text(event_kind::redacted_reasoning, "opaque"),
        text("Hi"),
        call_start(0, "c", "f", "{}"),
        usage({.input = 3, .output = 9, .reasoning = 6}),
        finished(finish::tool_calls, "tool_use"),
    };
    const std::string reply =
        R"({"content":"Hi","reasoning":"Let me think.","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}],)"
        R"("finish_reason":"tool_calls","usage":{"token_in":3,"token_out":9,"token_reasoning":6},"model":"r1"})";
    EXPECT_EQ(frames_of_events(answer),
              (std::vector<std::string>{R"({"reasoning":"Let me "})", R"({"reasoning":"think."})", R"({"delta":"Hi"})",
                                        R"({"tool_call":{"index":0,"id":"c","name":"f","arguments":"{}"}})", reply}));
    EXPECT_EQ(dialect::frames::encode_answer(answer), reply);

    // Reasoning that came only as a signature or redacted data adds nothing.
    const events silent = {with_text(event_kind::reasoning_signature, "sig=="), text("ok"), finished(finish::stop, "")};
    EXPECT_EQ(dialect::frames::encode_answer(silent), R"({"content":"ok","finish_reason":"stop","usage":{}})");
}

TEST(FramesEncoder, FinishReasonsAndEnds) {
    struct {
        finish reason;
        const char* provider_reason;
        bool called_tools;
        const char* written;
    } cases[] = {
        {finish::length, "incomplete", false, "length"},  // a word the reply does not know: the reason holds
        {finish::content_filter, "", false, "content_filter"},
        {finish::refusal, "", false, "stop"},
        {finish::refusal, "refusal", false, "content_filter"},
        {finish::stop, "", true, "tool_calls"},
        {finish::stop, "stop", true, "stop"},
        {finish::tool_calls, "", true, "tool_calls"},
    };
    for (const auto& c : cases) {
        events list = {text("x")};
        if (c.called_tools) list.push_back(call_start(0, "i", "n", "{}"));
        list.push_back(finished(c.reason, c.provider_reason));
        const std::string reply = dialect::frames::encode_answer(list);
        EXPECT_NE(reply.find(std::string(R"("finish_reason":")") + c.written + '"'), std::string::npos)
            << c.provider_reason << " -> " << reply;
    }

    // Events after the last frame add nothing; events that stop short are no answer.
    dialect::frames::stream_encoder encoder;
    std::vector<std::string> frames;
    for (const event& e : {text("a"), finished(finish::stop, "stop"), text("b"), failed(500, "late")})
        encoder.take(e, &frames);
    EXPECT_EQ(frames, (std::vector<std::string>{R"({"delta":"a"})",
                                                R"({"content":"a","finish_reason":"stop","usage":{}})"}));
    EXPECT_EQ(dialect::frames::encode_answer({text("a")}),
              R"({"error":"Provider error: the answer ended before its final event","status_code":0})");
}

}  // namespace
