// The server-sent-events reader and the streamed-answer accumulators, fed
// the shapes real servers send, split at every byte.
#include "provider/catalogue.h"
#include "frames_reader.h"
#include "dialect/sse_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using event_list = std::vector<std::pair<std::string, std::string>>;

// Feeds `pieces` in order and collects every event.
event_list read_events(const std::vector<std::string>& pieces, sse_parser& parser) {
    event_list events;
    for (const std::string& piece : pieces) {
        size_t offset = 0;
        sse_event event;
        while (parser.next(piece, &offset, &event)) events.emplace_back(event.name, event.data);
        EXPECT_EQ(offset, piece.size());
    }
    return events;
}

// The ways one body may arrive: whole, in two pieces split at every byte, and byte by byte.
std::vector<std::vector<std::string>> every_split(const std::string& body) {
    std::vector<std::vector<std::string>> ways{{body}};
    for (size_t cut = 1; cut < body.size(); ++cut) ways.push_back({body.substr(0, cut), body.substr(cut)});
    std::vector<std::string> bytes;
    for (char c : body) bytes.emplace_back(1, c);
    ways.push_back(bytes);
    return ways;
}

std::string with_line_ends(std::string body, const std::string& end) {
    std::string out;
    for (char c : body) {
        if (c == '\n')
            out += end;
        else
            out += c;
    }
    return out;
}

TEST(EventStreamReader, ReadsEveryShapeWhereverTheBytesSplit) {
    struct {
        const char* name;
        std::string body;
        event_list events;
        bool partial;
    } cases[] = {
        {"one event", "data: a\n\n", {{"", "a"}}, false},
        {"named, multi-line data", "event: delta\ndata: 1\ndata:\ndata: 2\n\n", {{"delta", "1\n\n2"}}, false},
        {"no space, two spaces", "data:a\n\ndata:  b\n\n", {{"", "a"}, {"", " b"}}, false},
        {"comments and keep-alives", ": keep-alive\n\n:\ndata: x\n: mid-event\n\n", {{"", "x"}}, false},
        {"id and retry skipped", "id: 7\nretry: 100\ndata: x\nbogus: y\n\n", {{"", "x"}}, false},
        {"a field alone is empty data", "data\n\n", {{"", ""}}, false},
        {"no data: no event, and the name resets", "event: x\n\ndata: y\n\n", {{"", "y"}}, false},
        {"byte order mark first", "\xEF\xBB\xBF" "data: a\n\n", {{"", "a"}}, false},
        {"UTF-8 kept whole", "data: h\xC3\xA9 \xF0\x9F\x98\x80\n\n", {{"", "h\xC3\xA9 \xF0\x9F\x98\x80"}}, false},
        {"blank lines alone", "\n\n\n", {}, false},
        {"event without its blank line", "data: a\n\ndata: b\n", {{"", "a"}}, true},
        {"line without its end", "data: a\n\ndata: b", {{"", "a"}}, true},
    };
    for (const auto& c : cases) {
        for (const char* end : {"\n", "\r\n", "\r"}) {
            const std::string body = with_line_ends(c.body, end);
            for (const auto& pieces : every_split(body)) {
                sse_parser parser;
                EXPECT_EQ(read_events(pieces, parser), c.events) << c.name << " with " << pieces.size() << " pieces";
                EXPECT_EQ(parser.partial(), c.partial) << c.name;
                EXPECT_FALSE(parser.too_large());
            }
        }
    }
}

TEST(EventStreamReader, MixedLineEndsEachEndOneLine) {
    sse_parser parser;
    // "\n" then "\r\n": the second is the blank line; "\r" then "\n\n": one "\r\n" and a blank line.
    EXPECT_EQ(read_events({"data: a\n\r\ndata: b\r\n\ndata: c\r", "\n\n"}, parser),
              (event_list{{"", "a"}, {"", "b"}, {"", "c"}}));
}

TEST(EventStreamReader, RefusesAnEventPastTheCapButNotLongStreams) {
    sse_parser parser(16);
    // Many small events and long runs of comment lines stay within the cap.
    std::string fine;
    for (int i = 0; i < 100; ++i) fine += ": ping\ndata: 0123456789\n\n";
    EXPECT_EQ(read_events({fine}, parser).size(), 100u);
    EXPECT_FALSE(parser.too_large());

    for (const std::string& body : {std::string("data: 0123456789\ndata: 0123456789\n\n"),
                                    std::string("data: 0123456789abcdefghij"), std::string(": ") + std::string(40, 'x')}) {
        sse_parser small(16);
        EXPECT_TRUE(read_events({body, "data: later\n\n"}, small).empty()) << body;
        EXPECT_TRUE(small.too_large()) << body;
    }
}

// --- the accumulators

struct stream_run {
    std::vector<std::string> frames;
    stream_step step;
};

stream_run run_stream(const char* row, const std::vector<std::string>& pieces, const char* transfer_error = nullptr,
                      long status = 200, std::optional<int64_t> retry_after = std::nullopt) {
    formatted_answer stream = frames_reader(provider_lookup(row)->dialect);
    stream.set_response(status, retry_after);
    stream_run run;
    for (const std::string& piece : pieces) stream.feed(piece.data(), piece.size(), &run.frames);
    run.step = stream.finish(transfer_error, &run.frames);
    EXPECT_EQ(stream.step(), run.step);
    EXPECT_FALSE(stream.out_of_memory());
    return run;
}

// Events in the provider's wire form: each data line followed by its blank line.
std::string openai_body(const std::vector<std::string>& chunks) {
    std::string body;
    for (const std::string& chunk : chunks) body += "data: " + chunk + "\n\n";
    return body;
}

std::string anthropic_body(const std::vector<std::string>& events) {
    std::string body;
    for (const std::string& data : events) {
        size_t type = data.find("\"type\":\"") + 8;
        body += "event: " + data.substr(type, data.find('"', type) - type) + "\ndata: " + data + "\n\n";
    }
    return body;
}

struct stream_case {
    const char* name;
    const char* row;
    std::string body;
    std::vector<std::string> frames;
    stream_step step;
};

void expect_stream(const stream_case& c) {
    for (const char* end : {"\n", "\r\n"}) {
        const std::string body = with_line_ends(c.body, end);
        for (const auto& pieces : every_split(body)) {
            stream_run run = run_stream(c.row, pieces);
            ASSERT_EQ(run.frames, c.frames) << c.name << " in " << pieces.size() << " pieces";
            ASSERT_EQ(run.step, c.step) << c.name;
        }
    }
}

const std::string k_usage_chunk =
    R"({"id":"c1","model":"gpt-x","choices":[],"usage":{"prompt_tokens":9,"completion_tokens":3,)"
    R"("prompt_tokens_details":{"cached_tokens":4},"completion_tokens_details":{"reasoning_tokens":1}}})";

TEST(OpenAiStream, TurnsChunksIntoFramesAndTheFullReply) {
    const stream_case cases[] = {
        {"text, with id, role and first text in one chunk, and the usage-only last chunk",
         "openai",
         openai_body({
             R"({"id":"c1","object":"chat.completion.chunk","model":"gpt-x","choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"},"finish_reason":null}]})",
             R"({"id":"c1","model":"gpt-x","choices":[{"index":0,"delta":{"content":""},"finish_reason":null}]})",
             R"({"id":"c1","model":"gpt-x","choices":[{"index":0,"delta":{"content":"lo \u00e9/"},"finish_reason":null}]})",
             R"({"id":"c1","model":"gpt-x","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
             k_usage_chunk,
             "[DONE]",
         }),
         {R"({"delta":"Hel"})", "{\"delta\":\"lo \xC3\xA9/\"}",
          "{\"content\":\"Hello \xC3\xA9/\",\"finish_reason\":\"stop\",\"usage\":{\"token_in\":9,\"token_out\":3,"
          "\"token_cached\":4,\"token_reasoning\":1},\"model\":\"gpt-x\"}"},
         stream_step::answered},
        {"parallel tool calls, id and name only in the first chunk, empty text deltas between",
         "openai",
         openai_body({
             R"({"choices":[{"index":0,"delta":{"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"get_weather","arguments":""}}]}}]})",
             R"({"choices":[{"index":0,"delta":{"content":""}}]})",
             R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"city\":"}}]}}]})",
             R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"call_b","type":"function","function":{"name":"get_time","arguments":""}}]}}]})",
             R"({"choices":[{"index":0,"delta":{"content":"","tool_calls":[{"index":0,"function":{"arguments":"\"Oslo\"}"}}]}}]})",
             R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{}"}}]}}]})",
             R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}],"usage":null})",
             "[DONE]",
         }),
         {R"({"tool_call":{"index":0,"id":"call_a","name":"get_weather","arguments":""}})",
          R"({"tool_call":{"index":0,"arguments":"{\"city\":"}})",
          R"({"tool_call":{"index":1,"id":"call_b","name":"get_time","arguments":""}})",
          R"({"tool_call":{"index":0,"arguments":"\"Oslo\"}"}})", R"({"tool_call":{"index":1,"arguments":"{}"}})",
          R"({"content":null,"tool_calls":[{"id":"call_a","type":"function","function":{"name":"get_weather",)"
          R"("arguments":"{\"city\":\"Oslo\"}"}},{"id":"call_b","type":"function","function":{"name":"get_time",)"
          R"("arguments":"{}"}}],"finish_reason":"tool_calls","usage":{}})"},
         stream_step::answered},
        {"two calls both numbered 0, told apart by their ids",
         "openai",
         openai_body({
             R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{}"}}]}}]})",
             R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"b","function":{"name":"g","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})",
             "[DONE]",
         }),
         {R"({"tool_call":{"index":0,"id":"a","name":"f","arguments":"{}"}})",
          R"({"tool_call":{"index":1,"id":"b","name":"g","arguments":"{}"}})",
          R"({"content":null,"tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}},)"
          R"({"id":"b","type":"function","function":{"name":"g","arguments":"{}"}}],"finish_reason":"tool_calls","usage":{}})"},
         stream_step::answered},
        {"[DONE] missing",
         "openai",
         openai_body({R"({"choices":[{"delta":{"content":"Hi"},"finish_reason":"stop"}]})", k_usage_chunk}),
         {R"({"delta":"Hi"})",
          R"({"error":"Provider error: the answer stream ended before its final event","status_code":200})"},
         stream_step::failed},
        {"[DONE] without a finish reason",
         "openai",
         openai_body({R"({"choices":[{"delta":{"content":"Hi"}}]})", "[DONE]"}),
         {R"({"delta":"Hi"})",
          R"({"error":"Provider error: the answer stream ended without a finish reason","status_code":200})"},
         stream_step::failed},
        {"an error object mid-stream, and nothing read after it",
         "openai",
         openai_body({R"({"choices":[{"delta":{"content":"Hi"}}]})",
                      R"({"error":{"message":"Rate limit reached","type":"requests","code":429}})",
                      R"({"choices":[{"delta":{"content":"more"},"finish_reason":"stop"}]})", "[DONE]"}),
         {R"({"delta":"Hi"})", R"({"error":"Provider error: Rate limit reached","status_code":429})"},
         stream_step::failed},
        {"an unreadable chunk",
         "groq",
         openai_body({R"({"choices":[{"delta":{"content":"Hi"}}]})", "{\"choices\": [", "[DONE]"}),
         {R"({"delta":"Hi"})", R"({"error":"Provider error: unreadable stream event","status_code":200})"},
         stream_step::failed},
        {"Ollama's own counts win over its usage",
         "ollama",
         openai_body({R"({"model":"llama3","choices":[{"delta":{"content":"ok"},"finish_reason":"stop"}]})",
                      R"({"choices":[],"prompt_eval_count":5,"eval_count":7,"usage":{"prompt_tokens":1,"completion_tokens":2}})",
                      "[DONE]"}),
         {R"({"delta":"ok"})",
          R"({"content":"ok","finish_reason":"stop","usage":{"token_in":5,"token_out":7},"model":"llama3"})"},
         stream_step::answered},
        {"a whole answer where a stream was asked for",
         "openai",
         R"({"model":"m","choices":[{"message":{"content":"whole"},"finish_reason":"length"}]})",
         {R"({"content":"whole","finish_reason":"length","usage":{},"model":"m"})"},
         stream_step::answered},
        {"only keep-alives, then the end",
         "openai",
         ": keep-alive\n\n: keep-alive\n\n",
         {R"({"error":"Provider error: the answer stream ended before its final event","status_code":200})"},
         stream_step::failed},
    };
    for (const stream_case& c : cases) expect_stream(c);
}

TEST(AnthropicStream, TurnsEventsIntoFramesAndTheFullReply) {
    const std::string start =
        R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[],)"
        R"("stop_reason":null,"usage":{"input_tokens":10,"cache_read_input_tokens":100,"cache_creation_input_tokens":5,"output_tokens":1}}})";
    const stream_case cases[] = {
        {"text, a tool call with an empty first fragment, one whose input comes whole",
         "anthropic",
         anthropic_body({
             start,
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
         {R"({"delta":"Let me check."})",
          R"({"tool_call":{"index":0,"id":"toolu_1","name":"get_weather","arguments":""}})",
          R"({"tool_call":{"index":0,"arguments":"{\"city\": "}})", R"({"tool_call":{"index":0,"arguments":"\"Oslo\"}"}})",
          R"({"tool_call":{"index":1,"id":"toolu_2","name":"now","arguments":""}})",
          R"({"tool_call":{"index":1,"arguments":"{}"}})",
          R"({"content":"Let me check.","tool_calls":[{"id":"toolu_1","type":"function","function":{"name":"get_weather",)"
          R"("arguments":"{\"city\": \"Oslo\"}"}},{"id":"toolu_2","type":"function","function":{"name":"now","arguments":"{}"}}],)"
          R"("finish_reason":"tool_calls","usage":{"token_in":115,"token_out":42,"token_cached":100},"model":"claude-x"})"},
         stream_step::answered},
        {"a tool_use block with its input whole and never closed",
         "anthropic",
         anthropic_body({
             start,
             R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_3","name":"clock","input":{"tz":"UTC"}}})",
             R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":3}})",
             R"({"type":"message_stop"})",
         }),
         {R"({"tool_call":{"index":0,"id":"toolu_3","name":"clock","arguments":""}})",
          R"({"tool_call":{"index":0,"arguments":"{\"tz\":\"UTC\"}"}})",
          R"({"content":null,"tool_calls":[{"id":"toolu_3","type":"function","function":{"name":"clock",)"
          R"("arguments":"{\"tz\":\"UTC\"}"}}],"finish_reason":"tool_calls","usage":{"token_in":115,"token_out":3,"token_cached":100},"model":"claude-x"})"},
         stream_step::answered},
        {"cut at max_tokens",
         "anthropic",
         anthropic_body({
             start,
             R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Once"}})",
             R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":1}})",
             R"({"type":"message_stop"})",
         }),
         {R"({"delta":"Once"})",
          R"({"content":"Once","finish_reason":"length","usage":{"token_in":115,"token_out":1,"token_cached":100},"model":"claude-x"})"},
         stream_step::answered},
        {"an error event mid-stream",
         "anthropic",
         anthropic_body({
             start,
             R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Once"}})",
             R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
         }),
         {R"({"delta":"Once"})", R"({"error":"Provider error: Overloaded","status_code":529})"},
         stream_step::failed},
        {"message_stop missing",
         "anthropic",
         anthropic_body({
             start,
             R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Once"}})",
             R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":1}})",
         }),
         {R"({"delta":"Once"})",
          R"({"error":"Provider error: the answer stream ended before its final event","status_code":200})"},
         stream_step::failed},
        {"message_stop without a stop reason",
         "anthropic",
         anthropic_body({start, R"({"type":"message_stop"})"}),
         {R"({"error":"Provider error: the answer stream ended without a stop reason","status_code":200})"},
         stream_step::failed},
    };
    for (const stream_case& c : cases) expect_stream(c);
}

TEST(FramesReader, EndsWithTheErrorReplyWhenTheAnswerIsNoStream) {
    struct {
        const char* row;
        std::string body;
        const char* transfer_error;
        long status;
        std::optional<int64_t> retry_after;
        std::string last_frame;
    } cases[] = {
        {"openai", openai_body({R"({"choices":[{"delta":{"content":"Hi"}}]})"}), "Operation timed out after 5000 milliseconds",
         200, std::nullopt, R"({"error":"Provider error: Operation timed out after 5000 milliseconds","status_code":0})"},
        {"anthropic", R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})", nullptr, 429, 30,
         R"({"error":"Provider error: slow down","status_code":429,"retry_after":30})"},
        {"openai", "<html>Bad gateway</html>", nullptr, 502, std::nullopt,
         R"({"error":"Provider error: <html>Bad gateway</html>","status_code":502})"},
        {"openai", "", nullptr, 503, std::nullopt,
         R"({"error":"Provider error: HTTP status 503 with an empty body","status_code":503})"},
        {"openai", R"({"error":"model not found"})", nullptr, 200, std::nullopt,
         R"({"error":"Provider error: model not found","status_code":200})"},
    };
    for (const auto& c : cases) {
        for (const auto& pieces : every_split(c.body)) {
            stream_run run = run_stream(c.row, pieces, c.transfer_error, c.status, c.retry_after);
            ASSERT_FALSE(run.frames.empty());
            EXPECT_EQ(run.frames.back(), c.last_frame) << c.body;
            EXPECT_EQ(run.step, stream_step::failed);
        }
    }
}

TEST(FramesReader, StopsAtTheFinalEventAndAtAnOversizedEvent) {
    formatted_answer stream = frames_reader(provider_dialect::openai);
    std::vector<std::string> frames;
    const std::string body = openai_body({R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})", "[DONE]"});
    EXPECT_EQ(stream.feed(body.data(), body.size(), &frames), stream_step::answered);
    EXPECT_EQ(frames.size(), 2u);
    const std::string later = openai_body({R"({"choices":[{"delta":{"content":"b"}}]})"});
    EXPECT_EQ(stream.feed(later.data(), later.size(), &frames), stream_step::answered);
    EXPECT_EQ(stream.finish("connection reset", &frames), stream_step::answered);
    EXPECT_EQ(frames.size(), 2u);
    EXPECT_EQ(stream.answer().content, "a");
    EXPECT_EQ(ledger_tokens_of(stream.answer()).in, 0u);

    formatted_answer big = frames_reader(provider_dialect::openai);
    frames.clear();
    const std::string huge = "data: " + std::string(k_sse_max_event_bytes, 'x');
    EXPECT_EQ(big.feed(huge.data(), huge.size(), &frames), stream_step::failed);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], R"({"error":"Provider error: stream event larger than 4 MiB","status_code":200})");
}

}  // namespace
