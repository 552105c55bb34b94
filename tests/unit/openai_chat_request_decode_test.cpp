// OpenAI chat-completions requests, as clients send them, read into the
// canonical chat; the refusals a client gets for a malformed one; the
// members dropped with a --debug line.
#include "dialect/openai_chat/request_decode.h"

#include "base/daemon_state.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace canonical;

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// A canonical request as one line per turn, so a case reads like the request.
std::string describe_parts(const std::vector<part>& parts) {
    std::string out;
    for (const part& p : parts) {
        if (!out.empty()) out += " | ";
        if (p.cache) out += "cached(" + p.cache->ttl + ") ";
        switch (p.kind) {
            case part_kind::text: out += "text " + quoted(p.text); break;
            case part_kind::image:
                out += "image " + (p.url.empty() ? p.media_type + " data=" + p.data : "url=" + p.url);
                break;
            case part_kind::document: out += "document"; break;
            case part_kind::tool_call: out += "call " + p.id + " " + p.name + " " + p.arguments; break;
            case part_kind::tool_result: out += "result " + p.id + " [" + describe_parts(p.content) + "]"; break;
            case part_kind::reasoning: out += "reasoning " + quoted(p.text); break;
            case part_kind::redacted_reasoning: out += "redacted"; break;
        }
    }
    return out;
}

std::string describe(const chat_request& r) {
    std::string out = "model=" + r.model + (r.stream ? " stream" : "") + "\n";
    if (!r.system.empty()) out += "system: " + describe_parts(r.system) + "\n";
    for (const message& m : r.messages)
        out += (m.who == role::user ? "user: " : "assistant: ") + describe_parts(m.parts) + "\n";
    for (const tool& t : r.tools) out += "tool " + t.name + " " + quoted(t.description) + " " + t.parameters + "\n";
    if (r.choice) {
        static const char* const k_how[] = {"auto", "none", "required", "named"};
        out += std::string("choice ") + k_how[static_cast<int>(r.choice->how)] + " " + r.choice->name +
               (r.choice->parallel_calls ? "" : " one-at-a-time") + "\n";
    }
    const options& o = r.opts;
    if (o.max_tokens) out += "max_tokens=" + std::to_string(*o.max_tokens) + "\n";
    for (const std::string& s : o.stop) out += "stop " + quoted(s) + "\n";
    if (o.temperature) out += "temperature=" + std::to_string(*o.temperature) + "\n";
    if (o.top_p) out += "top_p=" + std::to_string(*o.top_p) + "\n";
    if (o.top_k) out += "top_k=" + std::to_string(*o.top_k) + "\n";
    if (o.seed) out += "seed=" + std::to_string(*o.seed) + "\n";
    if (o.reasoning) {
        out += "reasoning " + (o.reasoning->enabled ? o.reasoning->effort : std::string("off"));
        if (o.reasoning->budget_tokens) out += " budget=" + std::to_string(*o.reasoning->budget_tokens);
        out += "\n";
    }
    if (!o.response_format.empty()) out += "response_format " + o.response_format + "\n";
    if (!o.user.empty()) out += "user " + o.user + "\n";
    return out;
}

TEST(OpenAIChatRequestDecode, ReadsRequestsIntoTheCanonicalChat) {
    struct {
        const char* name;
        std::string json;
        std::string expected;
    } cases[] = {
        {"the smallest request", R"({"model":"m","messages":[{"role":"user","content":"hi"}]})",
         "model=m\nuser: text \"hi\"\n"},
        {"system and developer texts in order, wherever they stand; the daemon's members skipped",
         R"({"provider":"openai","token":"t","reply":"full","format":"openai","messages":[)"
         R"({"role":"system","content":"be brief"},{"role":"user","content":"q"},)"
         R"({"role":"developer","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}]})",
         "model=\nsystem: text \"be brief\" | text \"a\" | text \"b\"\nuser: text \"q\"\n"},
        {"user parts: text, a data URL, a URL (object or bare string); audio and files dropped",
         R"({"messages":[{"role":"user","content":[{"type":"text","text":"see"},)"
         R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA","detail":"low"}},)"
         R"({"type":"image_url","image_url":{"url":"https://x.test/a.jpg"}},)"
         R"({"type":"image_url","image_url":"https://x.test/b.jpg"},)"
         R"({"type":"input_audio","input_audio":{"data":"x","format":"wav"}},{"type":"file","file":{"file_id":"f"}}]}]})",
         "model=\nuser: text \"see\" | image image/png data=AAAA | image url=https://x.test/a.jpg | "
         "image url=https://x.test/b.jpg\n"},
        {"a tool round trip: reasoning first, calls after the text, results of consecutive tool messages on one turn",
         R"({"messages":[{"role":"user","content":"weather?"},)"
         R"({"role":"assistant","content":"Looking","reasoning_content":"need tools","tool_calls":[)"
         R"({"id":"c1","type":"function","function":{"name":"w","arguments":"{\"city\":\"Oslo\"}"}},)"
         R"({"id":"c2","type":"function","function":{"name":"t","arguments":{"tz":1}}}]},)"
         R"({"role":"tool","tool_call_id":"c1","content":"cold"},)"
         R"({"role":"tool","tool_call_id":"c2","content":[{"type":"text","text":"12:00"}]},)"
         R"({"role":"user","content":"thanks"}]})",
         "model=\nuser: text \"weather?\"\n"
         "assistant: reasoning \"need tools\" | text \"Looking\" | call c1 w {\"city\":\"Oslo\"} | call c2 t {\"tz\":1}\n"
         "user: result c1 [text \"cold\"] | result c2 [text \"12:00\"]\n"
         "user: text \"thanks\"\n"},
        {"an assistant turn of calls only: null or empty content is no part; OpenRouter's reasoning",
         R"({"messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function",)"
         R"("function":{"name":"f","arguments":""}}]},{"role":"assistant","content":"","reasoning":"hm",)"
         R"("tool_calls":[{"id":"d","function":{"name":"g"}}]},{"role":"assistant","content":[{"type":"refusal","refusal":"no"}]}]})",
         "model=\nassistant: call c f \nassistant: reasoning \"hm\" | call d g {}\nassistant: text \"no\"\n"},
        {"tools, choice, options",
         R"({"messages":[],"stream":true,"tools":[{"type":"function","function":{"name":"f","description":"d",)"
         R"("parameters":{"type":"object","properties":{}}}},{"type":"function","function":{"name":"g"}},)"
         R"({"type":"web_search"}],"tool_choice":{"type":"function","function":{"name":"f"}},"parallel_tool_calls":false,)"
         R"("max_completion_tokens":50,"max_tokens":100,"stop":["x","y"],"temperature":0.5,"top_p":1,"seed":-7,)"
         R"("user":"u1","reasoning_effort":"high","response_format":{"type":"json_object"},"n":1})",
         "model= stream\ntool f \"d\" {\"type\":\"object\",\"properties\":{}}\ntool g \"\" {}\n"
         "choice named f one-at-a-time\nmax_tokens=50\nstop \"x\"\nstop \"y\"\ntemperature=0.500000\n"
         "top_p=1.000000\nseed=-7\nreasoning high\nresponse_format {\"type\":\"json_object\"}\nuser u1\n"},
        {"the older limit alone, one stop string, plain text format, reasoning off, tool choice words",
         R"({"messages":[],"max_tokens":9,"stop":"END","response_format":{"type":"text"},"reasoning_effort":"none",)"
         R"("tool_choice":"required","temperature":null})",
         "model=\nchoice required \nmax_tokens=9\nstop \"END\"\nreasoning off\n"},
        {"OpenRouter's cache marks on text parts, with or without a ttl; another kind dropped",
         R"({"messages":[{"role":"system","content":[{"type":"text","text":"long","cache_control":{"type":"ephemeral"}}]},)"
         R"({"role":"user","content":[{"type":"text","text":"doc","cache_control":{"type":"ephemeral","ttl":"1h"}},)"
         R"({"type":"text","text":"q","cache_control":{"type":"forever"}}]}]})",
         "model=\nsystem: cached() text \"long\"\nuser: cached(1h) text \"doc\" | text \"q\"\n"},
        {"OpenRouter's reasoning object: a budget, an effort, thinking off",
         R"({"messages":[],"reasoning":{"max_tokens":2000,"exclude":true}})", "model=\nreasoning  budget=2000\n"},
        {"an effort in both places", R"({"messages":[],"reasoning":{"effort":"low"},"reasoning_effort":"high"})",
         "model=\nreasoning high\n"},
        {"thinking off", R"({"messages":[],"reasoning":{"enabled":false}})", "model=\nreasoning off\n"},
        {"parallel_tool_calls alone", R"({"messages":[],"parallel_tool_calls":false})",
         "model=\nchoice auto  one-at-a-time\n"},
    };
    for (const auto& c : cases) {
        chat_request request;
        std::string error;
        ASSERT_TRUE(dialect::openai_chat::decode_request(c.json, &request, &error)) << c.name << ": " << error;
        EXPECT_EQ(describe(request), c.expected) << c.name;
    }
}

TEST(OpenAIChatRequestDecode, TellsTheClientWhatIsWrong) {
    struct {
        std::string json;
        std::string error;
    } cases[] = {
        {"", "The request is not valid JSON"},
        {"[1]", "The request must be a JSON object"},
        {R"({"model":"m"})", "The request has no \"messages\""},
        {R"({"messages":{}})", "\"messages\" must be an array"},
        {R"({"messages":[3]})", "messages[0] must be an object"},
        {R"({"messages":[{"content":"x"}]})", "messages[0] has no \"role\""},
        {R"({"messages":[{"role":"user","content":"a"},{"role":"robot","content":"x"}]})",
         "messages[1] has an unknown role \"robot\""},
        {R"({"messages":[{"role":"user"}]})", "messages[0] has no \"content\""},
        {R"({"messages":[{"role":"user","content":7}]})", "messages[0].content must be a string or an array"},
        {R"({"messages":[{"role":"user","content":[{"text":"x"}]}]})", "messages[0].content[0] has no \"type\""},
        {R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png,xx"}}]}]})",
         "messages[0].content[0].image_url is a data URL that is not base64"},
        {R"({"messages":[{"role":"tool","content":"x"}]})", "messages[0] (a tool message) has no \"tool_call_id\""},
        {R"({"messages":[{"role":"assistant","tool_calls":[{"id":"c","function":{}}]}]})",
         "messages[0].tool_calls[0] has no function name"},
        {R"({"messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":[]}}]})",
         "tools[0].function.parameters must be an object"},
        {R"({"messages":[],"tool_choice":"any"})", "\"tool_choice\" must be"},
        {R"({"messages":[],"max_tokens":-1})", "\"max_tokens\" must be a whole number of at least 0"},
        {R"({"messages":[],"max_completion_tokens":1.5})", "\"max_completion_tokens\" must be a whole number"},
        {R"({"messages":[],"stop":["a",1]})", "\"stop\" must be a string or an array of strings"},
        {R"({"messages":[],"temperature":"hot"})", "\"temperature\" must be a number"},
        {R"({"messages":[],"stream":"yes"})", "\"stream\" must be true or false"},
        {R"({"messages":[],"n":2})", "\"n\" other than 1 is not supported"},
        {R"({"messages":[],"reasoning":"high"})", "\"reasoning\" must be an object"},
        {R"({"messages":[],"reasoning":{"max_tokens":"lots"}})", "\"reasoning.max_tokens\" must be a whole number"},
    };
    for (const auto& c : cases) {
        chat_request request;
        std::string error;
        EXPECT_FALSE(dialect::openai_chat::decode_request(c.json, &request, &error)) << c.json;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.json << " gave: " << error;
    }
}

TEST(OpenAIChatRequestDecode, ReadsTheWishForAUsageChunk) {
    dialect::openai_chat::client_wishes wishes;
    chat_request request;
    std::string error;
    ASSERT_TRUE(dialect::openai_chat::decode_request(
        R"({"messages":[],"stream":true,"stream_options":{"include_usage":true}})", &request, &error, &wishes));
    EXPECT_TRUE(wishes.include_usage);
    ASSERT_TRUE(dialect::openai_chat::decode_request(R"({"messages":[],"stream":true})", &request, &error, &wishes));
    EXPECT_FALSE(wishes.include_usage);
}

TEST(OpenAIChatRequestDecode, NamesDroppedMembersInDebugLines) {
    const int saved = debug_mode;
    debug_mode = 1;
    testing::internal::CaptureStderr();
    chat_request request;
    std::string error;
    const bool ok = dialect::openai_chat::decode_request(
        R"({"messages":[{"role":"user","name":"ann","content":[{"type":"input_audio","input_audio":{}},{"type":"x\n\u00e9"}]}],)"
        R"("frequency_penalty":1,"tools":[{"type":"web_search"}],"provider":"openai","reply":"full"})",
        &request, &error);
    const std::string lines = testing::internal::GetCapturedStderr();
    debug_mode = saved;
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(lines,
              "[DEBUG] openai request: dropped \"messages[0].name\"\n"
              "[DEBUG] openai request: dropped \"messages[0].content[0] (input_audio)\"\n"
              "[DEBUG] openai request: dropped \"messages[0].content[1] (x?\?\?)\"\n"
              "[DEBUG] openai request: dropped \"frequency_penalty\"\n"
              "[DEBUG] openai request: dropped \"tools[0] (web_search)\"\n");
}

}  // namespace
