// Whole answers read into the full reply, the error reply, and the
// full-mode request bodies for both dialects.
#include "provider/catalogue.h"
#include "provider/full_translation.h"
#include "frames_reader.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

struct json_put {
    void operator()(json_object* obj) const { json_object_put(obj); }
};
using json_ptr = std::unique_ptr<json_object, json_put>;

// The whole answer's one frame, as the completion has it written.
std::string reply_for(const char* row, long status, const std::string& body, std::optional<int64_t> retry_after = {}) {
    formatted_answer reader = frames_reader(provider_lookup(row)->dialect, false);
    reader.set_response(status, retry_after);
    std::vector<std::string> frames;
    reader.feed(body.data(), body.size(), &frames);
    reader.finish(nullptr, &frames);
    EXPECT_EQ(frames.size(), 1u) << body;
    return frames.empty() ? std::string() : frames.back();
}

TEST(FullReply, ReadsWholeAnswersOfEachDialect) {
    struct {
        const char* name;
        const char* row;
        long status;
        std::string body;
        std::string reply;
    } cases[] = {
        {"text with every usage detail", "openai", 200,
         R"({"model":"gpt-x","choices":[{"message":{"role":"assistant","content":"Hi/there"},"finish_reason":"stop"}],)"
         R"("usage":{"prompt_tokens":9,"completion_tokens":3,"prompt_tokens_details":{"cached_tokens":4},)"
         R"("completion_tokens_details":{"reasoning_tokens":1}}})",
         R"({"content":"Hi/there","finish_reason":"stop","usage":{"token_in":9,"token_out":3,"token_cached":4,"token_reasoning":1},"model":"gpt-x"})"},
        {"tool calls only", "groq", 200,
         R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"c1","type":"function","function":)"
         R"({"name":"f","arguments":"{\"a\":1}"}},{"id":"c2","type":"function","function":{"name":"g","arguments":{"b":2}}}]},)"
         R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":1,"completion_tokens":2}})",
         R"({"content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}},)"
         R"({"id":"c2","type":"function","function":{"name":"g","arguments":"{\"b\":2}"}}],"finish_reason":"tool_calls",)"
         R"("usage":{"token_in":1,"token_out":2}})"},
        {"content as parts, an unknown finish reason", "mistral", 200,
         R"({"choices":[{"message":{"content":[{"type":"text","text":"a"},{"type":"image"},{"text":"b"}]},"finish_reason":"eos"}]})",
         R"({"content":"ab","finish_reason":"stop","usage":{}})"},
        {"Ollama's own counts", "ollama", 200,
         R"({"choices":[{"message":{"content":"x"},"finish_reason":"length"}],"prompt_eval_count":5,"eval_count":6,)"
         R"("usage":{"prompt_tokens":1,"completion_tokens":2}})",
         R"({"content":"x","finish_reason":"length","usage":{"token_in":5,"token_out":6}})"},
        {"Ollama's usage when its own counts are not both there", "ollama", 200,
         R"({"choices":[{"message":{"content":"x"}}],"prompt_eval_count":5,"usage":{"prompt_tokens":1,"completion_tokens":2}})",
         R"({"content":"x","finish_reason":"stop","usage":{"token_in":1,"token_out":2}})"},
        {"Anthropic text and tool use with cached input", "anthropic", 200,
         R"({"id":"m","type":"message","model":"claude-x","content":[{"type":"text","text":"Let me"},{"type":"text","text":" see"},)"
         R"({"type":"tool_use","id":"toolu_1","name":"w","input":{"city":"Oslo"}}],"stop_reason":"tool_use",)"
         R"("usage":{"input_tokens":10,"cache_read_input_tokens":100,"cache_creation_input_tokens":5,"output_tokens":7}})",
         R"({"content":"Let me see","tool_calls":[{"id":"toolu_1","type":"function","function":{"name":"w","arguments":"{\"city\":\"Oslo\"}"}}],)"
         R"("finish_reason":"tool_calls","usage":{"token_in":115,"token_out":7,"token_cached":100},"model":"claude-x"})"},
        {"Anthropic at its token limit, no text", "anthropic", 200,
         R"({"content":[],"stop_reason":"max_tokens","usage":{"input_tokens":3,"output_tokens":0}})",
         R"({"content":null,"finish_reason":"length","usage":{"token_in":3,"token_out":0}})"},
        {"OpenAI error body", "openai", 401,
         R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error","code":"invalid_api_key"}})",
         R"({"error":"Provider error: Incorrect API key provided","status_code":401})"},
        {"an answer-shaped body at an error status", "openai", 500, R"({"choices":[{"message":{"content":"x"}}]})",
         R"({"error":"Provider error: {\"choices\":[{\"message\":{\"content\":\"x\"}}]}","status_code":500})"},
        {"an error member at 200", "together", 200, R"({"error":{"code":7}})",
         R"({"error":"Provider error: {\"code\":7}","status_code":200})"},
        {"a body that is no answer", "openai", 200, R"({"detail":"Not Found"})",
         R"({"error":"Provider error: Not Found","status_code":200})"},
        {"Anthropic answer read as the other dialect", "openai", 200, R"({"content":[{"type":"text","text":"x"}]})",
         R"({"error":"Provider error: {\"content\":[{\"type\":\"text\",\"text\":\"x\"}]}","status_code":200})"},
    };
    for (const auto& c : cases) EXPECT_EQ(reply_for(c.row, c.status, c.body), c.reply) << c.name;
}

TEST(FullReply, ErrorCarriesRetryAfterAndIsCutOnACharacter) {
    EXPECT_EQ(reply_for("anthropic", 429, R"({"type":"error","error":{"type":"rate_limit_error","message":"slow"}})", 12),
              R"({"error":"Provider error: slow","status_code":429,"retry_after":12})");
    std::string long_message;
    for (int i = 0; i < 1000; ++i) long_message += "\xC3\xA9";  // two bytes each
    full_failure failure = provider_failure(long_message, 500, std::nullopt);
    EXPECT_EQ(failure.error.size(), 1022u);  // 16 bytes of prefix, then 503 whole characters
    EXPECT_EQ(failure.error.substr(16), long_message.substr(0, 1006));
    formatted_answer unreached = frames_reader(provider_dialect::openai, false);
    std::vector<std::string> frames;
    unreached.finish("Could not resolve host", &frames);
    EXPECT_EQ(frames, std::vector<std::string>{R"({"error":"Provider error: Could not resolve host","status_code":0})"});
}

TEST(FullReply, HelpersForTheDaemon) {
    struct {
        const char* row;
        const char* body;
        const char* finish_reason;
    } reason_cases[] = {
        {"anthropic", R"({"content":[],"stop_reason":"end_turn"})", "stop"},
        {"anthropic", R"({"content":[],"stop_reason":"stop_sequence"})", "stop"},
        {"anthropic", R"({"content":[{"type":"tool_use","id":"t","name":"f","input":{}}],"stop_reason":"tool_use"})", "tool_calls"},
        {"anthropic", R"({"content":[],"stop_reason":"refusal"})", "content_filter"},
        {"openai", R"({"choices":[{"message":{"tool_calls":[{"id":"c","function":{"name":"f"}}]},"finish_reason":"function_call"}]})", "tool_calls"},
        {"openai", R"({"choices":[{"message":{"tool_calls":[{"id":"c","function":{"name":"f"}}]}}]})", "tool_calls"},
    };
    for (const auto& c : reason_cases) {
        json_ptr reply(json_tokener_parse(reply_for(c.row, 200, c.body).c_str()));
        EXPECT_STREQ(json_object_get_string(json_object_object_get(reply.get(), "finish_reason")), c.finish_reason) << c.body;
    }

    full_answer answer;
    answer.usage.token_in = 115;
    EXPECT_EQ(ledger_tokens_of(answer).in, 115u);
    EXPECT_EQ(ledger_tokens_of(answer).out, 0u);
    EXPECT_EQ(reply_for("anthropic", 200, R"({"content":[],"usage":{"input_tokens":9223372036854775807,"cache_read_input_tokens":9}})"),
              R"({"content":null,"finish_reason":"stop","usage":{"token_in":9223372036854775807,"token_cached":9}})");
}

// --- the full-mode request bodies

std::string body_for(const char* row, const std::string& request) {
    json_ptr parsed(json_tokener_parse(request.c_str()));
    EXPECT_NE(parsed, nullptr) << request;
    char* text = full_request_body_text(parsed.get(), provider_lookup(row));
    std::string body = text ? text : "(null)";
    free(text);
    return body;
}

TEST(FullRequest, OpenAiCompatibleRowsGetTheRequestAsWritten) {
    struct {
        const char* row;
        std::string request;
        std::string body;
    } cases[] = {
        {"openai",
         R"({"provider":"openai","reply":"full","token":"k","messages":[{"role":"user","content":"hi"}],"tools":[{"type":"function"}],"n":2,"stream":true})",
         R"({"model":"gpt-5.2","messages":[{"role":"user","content":"hi"}],"tools":[{"type":"function"}],"n":2,"stream":true,"stream_options":{"include_usage":true}})"},
        {"ollama",
         R"({"model":"qwen","stream_options":{"include_usage":false,"x":1},"stream":true,"reply":"full"})",
         R"({"model":"qwen","stream":true,"stream_options":{"x":1,"include_usage":true}})"},
        {"groq", R"({"model":"","stream":false,"stream_options":{"x":1},"reply":"full"})",
         R"({"model":"llama-3.3-70b-versatile","stream":false,"stream_options":{"x":1}})"},
    };
    for (const auto& c : cases) {
        const provider_entry* row = provider_lookup(c.row);
        std::string expected = c.body;
        if (std::string(c.row) == "groq") {
            json_ptr parsed(json_tokener_parse(expected.c_str()));
            json_object_object_add(parsed.get(), "model", json_object_new_string(row->default_model));
            expected = json_object_to_json_string_ext(parsed.get(), JSON_C_TO_STRING_PLAIN);
        }
        EXPECT_EQ(body_for(c.row, c.request), expected) << c.request;
    }
}

TEST(FullRequest, AnthropicGetsTheMessagesForm) {
    struct {
        const char* name;
        std::string request;
        std::string body;
    } cases[] = {
        {"system texts joined, defaults, kept and dropped members",
         R"({"provider":"anthropic","reply":"full","token":"k","model":"claude-x","messages":[)"
         R"({"role":"system","content":"Be brief."},{"role":"user","content":"hi"},)"
         R"({"role":"developer","content":[{"type":"text","text":"No lists."}]},{"role":"system","content":""},{"content":"no role"}],)"
         R"("temperature":0.2,"top_p":1,"n":3,"presence_penalty":1,"response_format":{"type":"json_object"},"stop":"END","user":"u"})",
         R"({"model":"claude-x","max_tokens":4096,"system":"Be brief.\n\nNo lists.","messages":[{"role":"user","content":"hi"}],)"
         R"("stop_sequences":["END"],"temperature":0.2,"top_p":1})"},
        {"max_completion_tokens first, a list of stops, streamed",
         R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":10,"max_completion_tokens":20,"stop":["a",1,"b"],"stream":true})",
         R"({"model":"claude-opus-4-5-20251101","max_tokens":20,"messages":[{"role":"user","content":"hi"}],"stop_sequences":["a","b"],"stream":true})"},
        {"tools and a named tool choice",
         R"({"messages":[],"tools":[{"type":"function","function":{"name":"w","description":"Weather","parameters":{"type":"object","properties":{"city":{"type":"string"}}}}},)"
         R"({"type":"function","function":{"name":"now"}},{"type":"code_interpreter"}],"tool_choice":{"type":"function","function":{"name":"w"}},"parallel_tool_calls":false})",
         R"({"model":"claude-opus-4-5-20251101","max_tokens":4096,"messages":[],"tools":[{"name":"w","description":"Weather",)"
         R"("input_schema":{"type":"object","properties":{"city":{"type":"string"}}}},{"name":"now","input_schema":{"type":"object"}}],)"
         R"("tool_choice":{"type":"tool","name":"w"}})"},
        {"tool calls and their results, consecutive results in one message",
         R"({"messages":[{"role":"user","content":"weather and time?"},)"
         R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"w","arguments":"{\"city\":\"Oslo\"}"}},)"
         R"({"id":"c2","type":"function","function":{"name":"now","arguments":"not json"}}]},)"
         R"({"role":"tool","tool_call_id":"c1","content":"cold"},{"role":"tool","tool_call_id":"c2","content":[{"type":"text","text":"noon"}]},)"
         R"({"role":"user","content":"thanks"},{"role":"assistant","content":"Sure.","tool_calls":[{"id":"c3","function":{"name":"w","arguments":"{}"}}]},)"
         R"({"role":"tool","tool_call_id":"c3","content":"warm"}],"tool_choice":"required"})",
         R"({"model":"claude-opus-4-5-20251101","max_tokens":4096,"messages":[{"role":"user","content":"weather and time?"},)"
         R"({"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"w","input":{"city":"Oslo"}},{"type":"tool_use","id":"c2","name":"now","input":{}}]},)"
         R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"cold"},{"type":"tool_result","tool_use_id":"c2","content":[{"type":"text","text":"noon"}]}]},)"
         R"({"role":"user","content":"thanks"},{"role":"assistant","content":[{"type":"text","text":"Sure."},{"type":"tool_use","id":"c3","name":"w","input":{}}]},)"
         R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c3","content":"warm"}]}],"tool_choice":{"type":"any"}})"},
        {"image parts",
         R"({"messages":[{"role":"user","content":[{"type":"text","text":"what?"},{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBOR"}},)"
         R"({"type":"image_url","image_url":{"url":"https://example.test/a.jpg","detail":"high"}},{"type":"image_url","image_url":"https://example.test/b.gif"},)"
         R"({"type":"image_url","image_url":{"url":"data:text/plain,hello"}},{"type":"input_audio"}]},{"role":"user","content":[{"type":"input_audio"}]}],"tool_choice":"none"})",
         R"({"model":"claude-opus-4-5-20251101","max_tokens":4096,"messages":[{"role":"user","content":[{"type":"text","text":"what?"},)"
         R"({"type":"image","source":{"type":"base64","media_type":"image\/png","data":"iVBOR"}},)"
         R"({"type":"image","source":{"type":"url","url":"https:\/\/example.test\/a.jpg"}},)"
         R"({"type":"image","source":{"type":"url","url":"https:\/\/example.test\/b.gif"}}]}],)"
         R"("tool_choice":{"type":"none"}})"},
        {"odd member types dropped",
         R"({"messages":{"role":"user"},"max_tokens":"10","tools":"x","tool_choice":"sometimes","stop":[],"temperature":"hot","stream":"yes"})",
         R"({"model":"claude-opus-4-5-20251101","max_tokens":4096,"messages":[]})"},
    };
    // Bodies are written as today's are, in json-c's plain form ("/" escaped).
    for (const auto& c : cases) EXPECT_EQ(body_for("anthropic", c.request), c.body) << c.name;
}

TEST(FullRequest, TellsFullModeAndStreaming) {
    struct {
        const char* request;
        bool full;
        bool stream;
    } cases[] = {
        {R"({"reply":"full","stream":true})", true, true},  {R"({"reply":"full"})", true, false},
        {R"({"reply":"Full","stream":1})", false, false},     {R"({"reply":["full"],"stream":"true"})", false, false},
        {R"({"stream":true})", false, true},
    };
    for (const auto& c : cases) {
        json_ptr parsed(json_tokener_parse(c.request));
        EXPECT_EQ(asks_full_reply(parsed.get()), c.full) << c.request;
        EXPECT_EQ(asks_stream(parsed.get()), c.stream) << c.request;
    }
}

}  // namespace
