// OpenAI-compatible answers read into canonical events: whole answers,
// chunk streams split at every byte, error bodies and events, usage classes,
// reasoning and tool calls.
#include "dialect/openai_chat/answer_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using dialect::openai_chat::decode_answer;
using dialect::openai_chat::stream_decoder;

std::string count(const std::optional<int64_t>& n) { return n ? std::to_string(*n) : "-"; }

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

// One line per event, every member the kind carries.
std::string line(const canonical::event& e) {
    switch (e.kind) {
        case canonical::event_kind::started: return "started " + e.id + " " + e.model;
        case canonical::event_kind::text_delta: return "text " + e.text;
        case canonical::event_kind::reasoning_delta: return "reasoning " + e.text;
        case canonical::event_kind::reasoning_signature: return "signature " + e.text;
        case canonical::event_kind::redacted_reasoning: return "redacted " + e.text;
        case canonical::event_kind::tool_call_start:
            return "call " + std::to_string(e.index) + " " + e.id + " " + e.name;
        case canonical::event_kind::tool_call_arguments: return "args " + std::to_string(e.index) + " " + e.text;
        case canonical::event_kind::usage_report:
            return "usage in=" + count(e.counts.input) + " out=" + count(e.counts.output) +
                   " read=" + count(e.counts.cache_read) + " write=" + count(e.counts.cache_write) +
                   " reasoning=" + count(e.counts.reasoning);
        case canonical::event_kind::finished: return std::string("finished ") + finish_name(e.reason) + " " + e.provider_reason;
        case canonical::event_kind::failed:
            return "failed " + std::to_string(e.status) + " " + e.text + " retry=" + count(e.retry_after_s);
    }
    return "?";
}

std::vector<std::string> lines(const canonical::events& events) {
    std::vector<std::string> out;
    for (const canonical::event& e : events) out.push_back(line(e));
    return out;
}

using expected = std::vector<std::string>;

TEST(OpenaiChatAnswer, ReadsWholeAnswers) {
    struct {
        const char* name;
        long status;
        std::string body;
        expected events;
    } cases[] = {
        {"text with every usage class", 200,
         R"({"id":"cc-1","model":"gpt-x","choices":[{"message":{"role":"assistant","content":"Hi"},"finish_reason":"stop"}],)"
         R"("usage":{"prompt_tokens":9,"completion_tokens":3,"prompt_tokens_details":{"cached_tokens":4},)"
         R"("completion_tokens_details":{"reasoning_tokens":1}}})",
         {"started cc-1 gpt-x", "text Hi", "usage in=5 out=3 read=4 write=- reasoning=1", "finished stop stop"}},
        {"reasoning_content before the text", 200,
         R"({"choices":[{"message":{"content":"4","reasoning_content":"2+2"},"finish_reason":"stop"}]})",
         {"started  ", "reasoning 2+2", "text 4", "finished stop stop"}},
        {"OpenRouter's reasoning", 200,
         R"({"choices":[{"message":{"content":"4","reasoning":"think"},"finish_reason":"length"}]})",
         {"started  ", "reasoning think", "text 4", "finished length length"}},
        {"tool calls, arguments as text and as an object", 200,
         R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"c1","type":"function","function":)"
         R"({"name":"f","arguments":"{\"a\":1}"}},{"type":"other"},{"id":"c2","type":"function","function":{"name":"g","arguments":{"b":2}}}]},)"
         R"("finish_reason":"tool_calls"}]})",
         {"started  ", "call 0 c1 f", R"(args 0 {"a":1})", "call 1 c2 g", R"(args 1 {"b":2})", "finished tool_calls tool_calls"}},
        {"content as parts, an unknown reason", 200,
         R"({"choices":[{"message":{"content":[{"type":"text","text":"a"},{"type":"image"},{"text":"b"}]},"finish_reason":"eos"}]})",
         {"started  ", "text ab", "finished stop eos"}},
        {"no reason after a call", 200,
         R"({"choices":[{"message":{"tool_calls":[{"id":"c","function":{"name":"f"}}]}}]})",
         {"started  ", "call 0 c f", "finished tool_calls "}},
        {"Ollama's counts where no usage came", 200,
         R"({"choices":[{"message":{"content":"x"},"finish_reason":"stop"}],"prompt_eval_count":5,"eval_count":6})",
         {"started  ", "text x", "usage in=5 out=6 read=- write=- reasoning=-", "finished stop stop"}},
        {"usage rather than Ollama's counts", 200,
         R"({"choices":[{"message":{"content":"x"}}],"prompt_eval_count":5,"eval_count":6,"usage":{"prompt_tokens":1,"completion_tokens":2}})",
         {"started  ", "text x", "usage in=1 out=2 read=- write=- reasoning=-", "finished stop "}},
        {"DeepSeek's cache hits; more cached than prompt", 200,
         R"({"choices":[{"message":{"content":"x"}}],"usage":{"prompt_tokens":3,"completion_tokens":2,"prompt_cache_hit_tokens":8}})",
         {"started  ", "text x", "usage in=0 out=2 read=8 write=- reasoning=-", "finished stop "}},
        {"the second choice ignored", 200,
         R"({"choices":[{"index":1,"message":{"content":"no"}},{"index":0,"message":{"content":"yes"},"finish_reason":"content_filter"}]})",
         {"started  ", "text yes", "finished content_filter content_filter"}},
        {"an error body with its status", 429, R"({"error":{"message":"slow down","type":"rate_limit"}})",
         {"failed 429 slow down retry=7"}},
        {"an error member with status 200", 200, R"({"error":"bad key"})", {"failed 200 bad key retry=7"}},
        {"a top-level detail", 422, R"({"detail":"field required"})", {"failed 422 field required retry=7"}},
        {"an error object without a message", 500, R"({"error":{"code":17}})", {R"(failed 500 {"code":17} retry=7)"}},
        {"a body that is not JSON", 502, "Bad Gateway", {"failed 502 Bad Gateway retry=7"}},
        {"an empty body", 503, "", {"failed 503 HTTP status 503 with an empty body retry=7"}},
        {"no choices", 200, R"({"object":"list"})", {R"(failed 200 {"object":"list"} retry=7)"}},
        {"bad UTF-8 repaired", 200, "{\"choices\":[{\"message\":{\"content\":\"a\xff\"}}]}",
         {"started  ", "text a\xEF\xBF\xBD", "finished stop "}},
    };
    for (const auto& c : cases) EXPECT_EQ(lines(decode_answer(c.status, c.body, 7)), c.events) << c.name;
}

TEST(OpenaiChatAnswer, CutsALongErrorMessage) {
    const std::string body = "{\"error\":{\"message\":\"" + std::string(2000, 'x') + "\"}}";
    canonical::events events = decode_answer(500, body, std::nullopt);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, std::string(1007, 'x'));
}

canonical::events stream_events(long status, const std::vector<std::string_view>& pieces, const char* error = nullptr) {
    stream_decoder decoder;
    decoder.set_response(status, status == 429 ? std::optional<int64_t>(30) : std::nullopt);
    canonical::events events;
    for (std::string_view piece : pieces) decoder.feed(piece, &events);
    decoder.finish(error, &events);
    EXPECT_TRUE(decoder.ended());
    return events;
}

std::string chunk(const std::string& json) { return "data: " + json + "\n\n"; }

struct stream_case {
    const char* name;
    long status;
    std::string body;
    expected events;
    const char* transfer_error = nullptr;
};

std::vector<stream_case> stream_cases() {
    const std::string done = "data: [DONE]\n\n";
    return {
        {"text with the usage chunk", 200,
         ": keep-alive\n\n" + chunk(R"({"id":"c1","model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})") +
             chunk(R"({"id":"c1","choices":[{"index":0,"delta":{"content":"Hel"}}]})") +
             chunk(R"({"id":"c1","choices":[{"index":0,"delta":{"content":"lo ✓"},"finish_reason":"stop"}]})") +
             chunk(R"({"id":"c1","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":4,)"
                   R"("prompt_tokens_details":{"cached_tokens":6},"completion_tokens_details":{"reasoning_tokens":2}}})") +
             done,
         {"started c1 m", "text Hel", "text lo ✓", "usage in=4 out=4 read=6 write=- reasoning=2", "finished stop stop"}},
        {"reasoning deltas, both names, CRLF", 200,
         "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"thin\"}}]}\r\n\r\n"
         "data: {\"choices\":[{\"delta\":{\"reasoning\":\"king\"}}]}\r\n\r\n"
         "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"x\",\"reasoning\":\"x\"}}]}\r\n\r\n"
         "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"},\"finish_reason\":\"stop\"}]}\r\n\r\n"
         "data: [DONE]\r\n\r\n",
         {"started  ", "reasoning thin", "reasoning king", "reasoning x", "text ok", "finished stop stop"}},
        {"parallel calls by index, fragments, a repeated name", 200,
         chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","type":"function","function":{"name":"f","arguments":""}}]}}]})") +
             chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"g","arguments":"{\"y\""}}]}}]})") +
             chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"f","arguments":"{\"x\":1}"}}]}}]})") +
             chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":":2}"}}]},"finish_reason":"tool_calls"}]})") +
             done,
         {"started  ", "call 0 a f", "call 1 b g", "args 1 {\"y\"", R"(args 0 {"x":1})", "args 1 :2}", "finished tool_calls tool_calls"}},
        {"every call numbered 0, told apart by id; an id alone first", 200,
         chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a"}]}}]})") +
             chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"f","arguments":{"k":1}}}]}}]})") +
             chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"b","function":{"name":"g"}}]}}]})") +
             chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c"}]}}]})") +
             chunk(R"({"choices":[{"finish_reason":"tool_calls"}]})") + done,
         {"started  ", "call 0 a f", R"(args 0 {"k":1})", "call 1 b g", "call 2 c ", "finished tool_calls tool_calls"}},
        {"calls numbered as they start, one that never showed a name last", 200,
         chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"quiet"}]}}]})") +
             chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"loud","function":{"arguments":"{}"}}]}}]})") +
             chunk(R"({"choices":[{"finish_reason":"tool_calls"}]})") + done,
         {"started  ", "call 0 loud ", "args 0 {}", "call 1 quiet ", "finished tool_calls tool_calls"}},
        {"Ollama's counts in the last chunk", 200,
         chunk(R"({"choices":[{"delta":{"content":"x"},"finish_reason":"length"}]})") +
             chunk(R"({"choices":[],"prompt_eval_count":7,"eval_count":1})") + done,
         {"started  ", "text x", "usage in=7 out=1 read=- write=- reasoning=-", "finished length length"}},
        {"[DONE] before a finish reason", 200, chunk(R"({"choices":[{"delta":{"content":"x"}}]})") + done,
         {"started  ", "text x", "failed 200 the answer stream ended without a finish reason retry=-"}},
        {"cut after the finish, before [DONE]", 200,
         chunk(R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}],"usage":{"prompt_tokens":2,"completion_tokens":1}})"),
         {"started  ", "text x", "usage in=2 out=1 read=- write=- reasoning=-",
          "failed 200 the answer stream ended before its final event retry=-"}},
        {"cut inside an event", 200, chunk(R"({"choices":[{"delta":{"content":"x"}}]})") + "data: {\"choi",
         {"started  ", "text x", "failed 200 the answer stream ended before its final event retry=-"}},
        {"the transfer failed", 200, chunk(R"({"choices":[{"delta":{"content":"x"}}]})"),
         {"started  ", "text x", "failed 0 Operation timed out retry=-"}, "Operation timed out"},
        {"an error chunk mid-stream, its code the status", 200,
         chunk(R"({"choices":[{"delta":{"content":"x"}}]})") + chunk(R"({"error":{"message":"overloaded","code":503}})") +
             chunk(R"({"choices":[{"delta":{"content":"never"}}]})"),
         {"started  ", "text x", "failed 503 overloaded retry=-"}},
        {"an error event, its type the status", 200,
         "event: error\ndata: {\"error\":{\"type\":\"rate_limit_error\",\"message\":\"later\"}}\n\n",
         {"failed 429 later retry=-"}},
        {"an unreadable event", 200, "data: {nope\n\n", {"failed 200 unreadable stream event retry=-"}},
        {"an error body", 429, R"({"error":{"message":"quota"}})", {"failed 429 quota retry=30"}},
        {"an error body shaped as events", 500, chunk(R"({"error":{"message":"x"}})"),
         {"failed 500 data: {\"error\":{\"message\":\"x\"}}\n\n retry=-"}},
        {"a whole answer where a stream was asked for", 200,
         R"({"choices":[{"message":{"content":"whole"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1}})",
         {"started  ", "text whole", "usage in=1 out=1 read=- write=- reasoning=-", "finished stop stop"}},
        {"a body that is neither", 200, "hello", {"failed 200 the answer stream ended before its final event retry=-"}},
        {"an empty body", 200, "", {"failed 200 the answer stream ended before its final event retry=-"}},
        {"bad UTF-8 in a delta", 200,
         chunk("{\"choices\":[{\"delta\":{\"content\":\"\xc3\"},\"finish_reason\":\"stop\"}]}") + done,
         {"started  ", "text \xEF\xBF\xBD", "finished stop stop"}},
    };
}

TEST(OpenaiChatAnswer, ReadsStreams) {
    for (const stream_case& c : stream_cases())
        EXPECT_EQ(lines(stream_events(c.status, {c.body}, c.transfer_error)), c.events) << c.name;
}

// The events do not depend on where the transfer cut the body: in two
// pieces at every byte, and one byte at a time.
TEST(OpenaiChatAnswer, StreamSplitAtEveryByteGivesTheSameEvents) {
    for (const stream_case& c : stream_cases()) {
        const std::string_view body = c.body;
        for (size_t cut = 1; cut < body.size(); ++cut)
            ASSERT_EQ(lines(stream_events(c.status, {body.substr(0, cut), body.substr(cut)}, c.transfer_error)), c.events)
                << c.name << " cut at " << cut;
        std::vector<std::string_view> bytes;
        for (size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
        EXPECT_EQ(lines(stream_events(c.status, bytes, c.transfer_error)), c.events) << c.name << " byte by byte";
    }
}

TEST(OpenaiChatAnswer, StreamEndsOnceAndStaysEnded) {
    stream_decoder decoder;
    decoder.set_response(200, std::nullopt);
    canonical::events events;
    decoder.feed(chunk(R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]})") + "data: [DONE]\n\n" +
                     chunk(R"({"choices":[{"delta":{"content":"late"}}]})"),
                 &events);
    EXPECT_TRUE(decoder.ended());
    decoder.feed(chunk(R"({"choices":[{"delta":{"content":"later"}}]})"), &events);
    decoder.finish("Connection reset", &events);
    EXPECT_EQ(lines(events), (expected{"started  ", "text x", "finished stop stop"}));
}

TEST(OpenaiChatAnswer, StreamEventTooLargeFails) {
    stream_decoder decoder;
    decoder.set_response(200, std::nullopt);
    canonical::events events;
    const std::string piece(1 << 20, 'a');
    decoder.feed("data: ", &events);
    for (int i = 0; i < 5 && !decoder.ended(); ++i) decoder.feed(piece, &events);
    EXPECT_EQ(lines(events), (expected{"failed 200 stream event larger than 4 MiB retry=-"}));
}

}  // namespace
