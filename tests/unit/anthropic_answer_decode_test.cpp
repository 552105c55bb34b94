// Anthropic's whole answers and streams read into canonical events: text,
// thinking with its signature, redacted thinking, tool calls, the usage
// classes apart, stop reasons, errors; a stream gives the same events
// however its bytes are split.
#include "dialect/anthropic/answer_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using canonical::event_kind;

const char* finish_name(canonical::finish f) {
    switch (f) {
    case canonical::finish::stop: return "stop";
    case canonical::finish::length: return "length";
    case canonical::finish::tool_calls: return "tool_calls";
    case canonical::finish::content_filter: return "content_filter";
    case canonical::finish::refusal: return "refusal";
    }
    return "?";
}

std::string count(const char* name, const std::optional<int64_t>& n) {
    return n ? std::string(" ") + name + "=" + std::to_string(*n) : std::string();
}

// One line per event, every member the event kind carries.
std::string describe(const canonical::events& events) {
    std::string out;
    for (const canonical::event& e : events) {
        switch (e.kind) {
        case event_kind::started: out += "started " + e.id + " " + e.model; break;
        case event_kind::text_delta: out += "text " + e.text; break;
        case event_kind::reasoning_delta: out += "reasoning " + e.text; break;
        case event_kind::reasoning_signature: out += "signature " + e.text; break;
        case event_kind::redacted_reasoning: out += "redacted " + e.text; break;
        case event_kind::tool_call_start: out += "call " + std::to_string(e.index) + " " + e.id + " " + e.name; break;
        case event_kind::tool_call_arguments: out += "arguments " + std::to_string(e.index) + " " + e.text; break;
        case event_kind::usage_report:
            out += "usage" + count("in", e.counts.input) + count("out", e.counts.output) +
                   count("cache_read", e.counts.cache_read) + count("cache_write", e.counts.cache_write) +
                   count("reasoning", e.counts.reasoning);
            break;
        case event_kind::finished: out += std::string("finished ") + finish_name(e.reason) + " " + e.provider_reason; break;
        case event_kind::failed:
            out += "failed " + std::to_string(e.status) + (e.retry_after_s ? " retry " + std::to_string(*e.retry_after_s) : "") +
                   " " + e.text;
            break;
        }
        out += "\n";
    }
    return out;
}

std::string whole(long status, const std::string& body, std::optional<int64_t> retry_after = std::nullopt) {
    return describe(dialect::anthropic::decode_answer(status, body, retry_after));
}

TEST(AnthropicAnswerDecode, WholeAnswers) {
    struct {
        const char* name;
        long status;
        std::string body;
        std::string expected;
    } cases[] = {
        {"thinking, redacted thinking, text and two calls, with every usage class", 200,
         R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[)"
         R"({"type":"thinking","thinking":"Units first.","signature":"EqQBCkYI+/="},{"type":"redacted_thinking","data":"EmwKAh"},)"
         R"({"type":"text","text":"Let me"},{"type":"text","text":" see"},{"type":"tool_use","id":"toolu_1","name":"w","input":{"city":"Oslo"}},)"
         R"({"type":"tool_use","id":"toolu_2","name":"now","input":{}}],"stop_reason":"tool_use",)"
         R"("usage":{"input_tokens":10,"cache_read_input_tokens":100,"cache_creation_input_tokens":5,"output_tokens":7}})",
         "started msg_1 claude-x\nreasoning Units first.\nsignature EqQBCkYI+/=\nredacted EmwKAh\ntext Let me\ntext  see\n"
         "call 0 toolu_1 w\narguments 0 {\"city\":\"Oslo\"}\ncall 1 toolu_2 now\narguments 1 {}\n"
         "usage in=10 out=7 cache_read=100 cache_write=5\nfinished tool_calls tool_use\n"},
        {"a refusal, no usage", 200, R"({"id":"m","model":"c","content":[],"stop_reason":"refusal"})",
         "started m c\nfinished refusal refusal\n"},
        {"bad UTF-8 in text is repaired", 200, "{\"content\":[{\"type\":\"text\",\"text\":\"a\xff\"}],\"stop_reason\":\"end_turn\"}",
         "started  \ntext a\xEF\xBF\xBD\nfinished stop end_turn\n"},
        {"a rate limit with its Retry-After", 429,
         R"({"type":"error","error":{"type":"rate_limit_error","message":"Number of requests has exceeded your rate limit"}})",
         "failed 429 retry 7 Number of requests has exceeded your rate limit\n"},
        {"an error object with a success status takes its type's status", 200,
         R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", "failed 529 retry 7 Overloaded\n"},
        {"an error body that is not JSON", 502, "<html>Bad Gateway</html>", "failed 502 retry 7 <html>Bad Gateway</html>\n"},
        {"an empty error body", 500, "", "failed 500 retry 7 HTTP status 500 with an empty body\n"},
        {"a success that holds no message", 200, R"({"unexpected":true})", "failed 200 retry 7 {\"unexpected\":true}\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(whole(c.status, c.body, 7), c.expected) << c.name;
}

TEST(AnthropicAnswerDecode, StopReasons) {
    struct {
        const char* reason;  // null: none given
        bool called_tools;
        const char* expected;
    } cases[] = {
        {"end_turn", false, "stop end_turn"},       {"stop_sequence", false, "stop stop_sequence"},
        {"max_tokens", false, "length max_tokens"}, {"tool_use", true, "tool_calls tool_use"},
        {"refusal", false, "refusal refusal"},      {"pause_turn", false, "stop pause_turn"},
        {nullptr, true, "tool_calls "},             {nullptr, false, "stop "},
    };
    for (const auto& c : cases) {
        std::string body = R"({"content":[)";
        if (c.called_tools) body += R"({"type":"tool_use","id":"t","name":"f","input":{}})";
        body += "]";
        if (c.reason) body += std::string(R"(,"stop_reason":")") + c.reason + "\"";
        body += "}";
        canonical::events events = dialect::anthropic::decode_answer(200, body, std::nullopt);
        EXPECT_EQ(describe({events.back()}), std::string("finished ") + c.expected + "\n") << body;
    }
}

// ---- Streams ---------------------------------------------------------------

std::string sse(std::initializer_list<std::pair<const char*, std::string>> events) {
    std::string out;
    for (const auto& [name, data] : events) out += std::string("event: ") + name + "\ndata: " + data + "\n\n";
    return out;
}

struct run {
    std::string events;
    bool ended_after_feed;
};

// Feeds `body` cut at `cuts` (offsets, ascending), then finishes.
run stream(long status, const std::string& body, const std::vector<size_t>& cuts, const char* transfer_error = nullptr) {
    dialect::anthropic::stream_decoder decoder;
    decoder.set_response(status, status >= 400 ? std::optional<int64_t>(7) : std::nullopt);
    canonical::events out;
    size_t from = 0;
    for (size_t cut : cuts) {
        decoder.feed(std::string_view(body).substr(from, cut - from), &out);
        from = cut;
    }
    decoder.feed(std::string_view(body).substr(from), &out);
    const bool ended = decoder.ended();
    decoder.finish(transfer_error, &out);
    EXPECT_TRUE(decoder.ended());
    return {describe(out), ended};
}

const std::string k_full_stream = sse({
    {"message_start",
     R"({"type":"message_start","message":{"id":"msg_9","type":"message","role":"assistant","model":"claude-x","content":[],)"
     R"("stop_reason":null,"usage":{"input_tokens":12,"cache_read_input_tokens":2048,"cache_creation_input_tokens":0,"output_tokens":1}}})"},
    {"content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})"},
    {"ping", R"({"type":"ping"})"},
    {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Oslo is "}})"},
    {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"in Norway."}})"},
    {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"EqQBCkYIBRgCKkD+/=="}})"},
    {"content_block_stop", R"({"type":"content_block_stop","index":0})"},
    {"content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"redacted_thinking","data":"EmwKAhgB"}})"},
    {"content_block_stop", R"({"type":"content_block_stop","index":1})"},
    {"content_block_start", R"({"type":"content_block_start","index":2,"content_block":{"type":"text","text":""}})"},
    {"content_block_delta", R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"Grüße, "}})"},
    {"content_block_delta", R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"let me look."}})"},
    {"content_block_stop", R"({"type":"content_block_stop","index":2})"},
    {"content_block_start", R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"toolu_1","name":"weather","input":{}}})"},
    {"content_block_delta", R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":""}})"},
    {"content_block_delta", R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"{\"city\": "}})"},
    {"content_block_delta", R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"\"Oslo\"}"}})"},
    {"content_block_stop", R"({"type":"content_block_stop","index":3})"},
    {"content_block_start", R"({"type":"content_block_start","index":4,"content_block":{"type":"tool_use","id":"toolu_2","name":"now","input":{}}})"},
    {"content_block_delta", R"({"type":"content_block_delta","index":4,"delta":{"type":"input_json_delta","partial_json":""}})"},
    {"content_block_stop", R"({"type":"content_block_stop","index":4})"},
    {"message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":89}})"},
    {"message_stop", R"({"type":"message_stop"})"},
});

const std::string k_full_stream_events =
    "started msg_9 claude-x\nusage in=12 out=1 cache_read=2048 cache_write=0\n"
    "reasoning Oslo is \nreasoning in Norway.\nsignature EqQBCkYIBRgCKkD+/==\nredacted EmwKAhgB\n"
    "text Grüße, \ntext let me look.\ncall 0 toolu_1 weather\narguments 0 {\"city\": \narguments 0 \"Oslo\"}\n"
    "call 1 toolu_2 now\narguments 1 {}\nusage out=89\nfinished tool_calls tool_use\n";

TEST(AnthropicAnswerDecode, Streams) {
    struct {
        const char* name;
        long status;
        std::string body;
        const char* transfer_error;
        std::string expected;
    } cases[] = {
        {"thinking with its signature, redacted thinking, text, a call in fragments and one without", 200, k_full_stream,
         nullptr, k_full_stream_events},
        {"a tool_use block whose input came whole and that never closed", 200,
         sse({{"message_start", R"({"type":"message_start","message":{"id":"m","model":"c"}})"},
              {"content_block_start",
               R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"f","input":{"a":1}}})"},
              {"message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})"},
              {"message_stop", R"({"type":"message_stop"})"}}),
         nullptr, "started m c\ncall 0 t f\narguments 0 {\"a\":1}\nfinished tool_calls tool_use\n"},
        {"cut before message_stop", 200,
         sse({{"message_start", R"({"type":"message_start","message":{"id":"m","model":"c"}})"},
              {"content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"},
              {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})"}}) +
             "event: content_block_delta\ndata: {\"type\"",
         nullptr, "started m c\ntext Hi\nfailed 200 the answer stream ended before its final event\n"},
        {"message_stop without a stop reason", 200, sse({{"message_stop", R"({"type":"message_stop"})"}}), nullptr,
         "failed 200 the answer stream ended without a stop reason\n"},
        {"an error event in a stream that began well", 200,
         sse({{"message_start", R"({"type":"message_start","message":{"id":"m","model":"c"}})"},
              {"error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"}}),
         nullptr, "started m c\nfailed 529 Overloaded\n"},
        {"an unreadable event", 200, "event: message_start\ndata: {not json\n\n", nullptr,
         "failed 200 unreadable stream event\n"},
        {"the transfer failed", 200,
         sse({{"message_start", R"({"type":"message_start","message":{"id":"m","model":"c"}})"}}),
         "Recv failure: Connection reset by peer", "started m c\nfailed 0 Recv failure: Connection reset by peer\n"},
        {"an error response", 429, R"({"type":"error","error":{"type":"rate_limit_error","message":"Slow down"}})", nullptr,
         "failed 429 retry 7 Slow down\n"},
        {"a whole answer where a stream was asked for", 200,
         R"({"id":"m","model":"c","content":[{"type":"text","text":"Hi"}],"stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":2}})",
         nullptr, "started m c\ntext Hi\nusage in=1 out=2\nfinished stop end_turn\n"},
        {"a body that is neither", 200, "hello", nullptr, "failed 200 the answer stream ended before its final event\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const run at_once = stream(c.status, c.body, {}, c.transfer_error);
        EXPECT_EQ(at_once.events, c.expected);
        // Split in two at every byte, and one byte at a time: the same events.
        for (size_t cut = 0; cut <= c.body.size(); ++cut) {
            const run split = stream(c.status, c.body, {cut}, c.transfer_error);
            ASSERT_EQ(split.events, at_once.events) << "cut at " << cut;
            ASSERT_EQ(split.ended_after_feed, at_once.ended_after_feed) << "cut at " << cut;
        }
        std::vector<size_t> every_byte;
        for (size_t i = 1; i < c.body.size(); ++i) every_byte.push_back(i);
        EXPECT_EQ(stream(c.status, c.body, every_byte, c.transfer_error).events, at_once.events);
    }
}

TEST(AnthropicAnswerDecode, StreamWithCrlfLinesAndNothingAfterItsEnd) {
    std::string crlf;
    for (char ch : k_full_stream) {
        if (ch == '\n') crlf += '\r';
        crlf += ch;
    }
    crlf += sse({{"content_block_delta", R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"late"}})"}});
    for (size_t cut = 0; cut <= crlf.size(); ++cut) {
        const run split = stream(200, crlf, {cut});
        ASSERT_EQ(split.events, k_full_stream_events) << "cut at " << cut;
        ASSERT_TRUE(split.ended_after_feed);
    }
}

}  // namespace
