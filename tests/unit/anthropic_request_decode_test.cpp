// Anthropic Messages requests, as Claude Code and @anthropic-ai/sdk send
// them, read into the canonical chat; and the requests refused with a 400.
#include "dialect/anthropic/request_decode.h"

#include "base/daemon_state.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace canonical;

// The request as lines a reader can check member by member.
std::string cache_text(const std::optional<cache_mark>& mark) {
    if (!mark) return "";
    return mark->ttl.empty() ? " cache" : " cache(" + mark->ttl + ")";
}

std::string part_text(const part& p) {
    std::string out;
    switch (p.kind) {
        case part_kind::text: out = "text '" + p.text + "'"; break;
        case part_kind::image: out = "image " + p.media_type + " data=" + p.data + " url=" + p.url; break;
        case part_kind::document:
            out = "document " + p.media_type + " data=" + p.data + " url=" + p.url + " text='" + p.text + "' title='" +
                  p.title + "'";
            break;
        case part_kind::tool_call: out = "tool_call " + p.id + " " + p.name + " " + p.arguments; break;
        case part_kind::tool_result:
            out = "tool_result " + p.id + (p.is_error ? " error" : "") + " [";
            for (const part& inner : p.content) out += (out.back() == '[' ? "" : ", ") + part_text(inner);
            out += "]";
            break;
        case part_kind::reasoning: out = "reasoning '" + p.text + "' sig=" + p.signature; break;
        case part_kind::redacted_reasoning: out = "redacted " + p.data; break;
    }
    return out + cache_text(p.cache);
}

std::string dump(const chat_request& r) {
    std::string out = "model=" + r.model + (r.stream ? " stream" : "") + "\n";
    for (const part& p : r.system) out += "system: " + part_text(p) + "\n";
    for (const message& m : r.messages) {
        out += m.who == role::user ? "user:" : "assistant:";
        for (const part& p : m.parts) out += " | " + part_text(p);
        out += "\n";
    }
    for (const tool& t : r.tools) out += "tool " + t.name + " '" + t.description + "' " + t.parameters + cache_text(t.cache) + "\n";
    if (r.choice) {
        static const char* const k_how[] = {"auto", "none", "required", "named"};
        out += std::string("choice ") + k_how[static_cast<int>(r.choice->how)] + " " + r.choice->name +
               (r.choice->parallel_calls ? "" : " serial") + "\n";
    }
    const options& o = r.opts;
    if (o.max_tokens) out += "max_tokens=" + std::to_string(*o.max_tokens) + "\n";
    for (const std::string& s : o.stop) out += "stop '" + s + "'\n";
    if (o.temperature) out += "temperature=" + std::to_string(*o.temperature) + "\n";
    if (o.top_p) out += "top_p=" + std::to_string(*o.top_p) + "\n";
    if (o.top_k) out += "top_k=" + std::to_string(*o.top_k) + "\n";
    if (o.reasoning)
        out += std::string("reasoning ") + (o.reasoning->enabled ? "on" : "off") + " budget=" +
               (o.reasoning->budget_tokens ? std::to_string(*o.reasoning->budget_tokens) : "-") + " effort=" +
               o.reasoning->effort + "\n";
    if (!o.user.empty()) out += "user=" + o.user + "\n";
    return out;
}

TEST(AnthropicRequestDecode, ReadsEveryMemberClientsSend) {
    struct {
        const char* name;
        std::string json;
        std::string expected;
    } cases[] = {
        {"an agent's turn with every member",
         R"({"model":"claude-x","max_tokens":4096,"stream":true,"provider":"anthropic","token":"t","reply":"full","format":"anthropic",)"
         R"("system":[{"type":"text","text":"You are terse."},{"type":"text","text":"Project notes","cache_control":{"type":"ephemeral","ttl":"1h"}}],)"
         R"("messages":[)"
         R"({"role":"user","content":[{"type":"text","text":"Read this","cache_control":{"type":"ephemeral"}},)"
         R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBO"}},)"
         R"({"type":"image","source":{"type":"url","url":"https://x/y.png"}},)"
         R"({"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JVBE"},"title":"Manual","cache_control":{"type":"ephemeral"}},)"
         R"({"type":"document","source":{"type":"url","url":"https://x/d.pdf"}},)"
         R"({"type":"document","source":{"type":"text","media_type":"text/plain","data":"plain words"},"title":"Notes"}]},)"
         R"({"role":"assistant","content":[{"type":"thinking","thinking":"Look it up.","signature":"SIG1"},)"
         R"({"type":"redacted_thinking","data":"OPAQUE"},{"type":"text","text":"Checking."},)"
         R"({"type":"tool_use","id":"toolu_1","name":"weather","input":{"city":"Oslo","days":[1,2]}}]},)"
         R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"12 C","cache_control":{"type":"ephemeral"}},)"
         R"({"type":"tool_result","tool_use_id":"toolu_2","is_error":true,"content":[{"type":"text","text":"no such city"},)"
         R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"/9j/"}}]}]}],)"
         R"("tools":[{"name":"weather","description":"Forecast","input_schema":{"type":"object","properties":{"city":{"type":"string"}}},)"
         R"("cache_control":{"type":"ephemeral"}},{"type":"web_search_20250305","name":"web_search","max_uses":3},)"
         R"({"type":"custom","name":"noop"}],)"
         R"("tool_choice":{"type":"auto","disable_parallel_tool_use":true},)"
         R"("stop_sequences":["\n\nHuman:","END"],"temperature":0.5,"top_p":0.9,"top_k":40,)"
         R"("metadata":{"user_id":"user-7"},"thinking":{"type":"enabled","budget_tokens":2048}})",
         "model=claude-x stream\n"
         "system: text 'You are terse.'\n"
         "system: text 'Project notes' cache(1h)\n"
         "user: | text 'Read this' cache | image image/png data=iVBO url= | image  data= url=https://x/y.png"
         " | document application/pdf data=JVBE url= text='' title='Manual' cache"
         " | document  data= url=https://x/d.pdf text='' title=''"
         " | document text/plain data= url= text='plain words' title='Notes'\n"
         "assistant: | reasoning 'Look it up.' sig=SIG1 | redacted OPAQUE | text 'Checking.'"
         " | tool_call toolu_1 weather {\"city\":\"Oslo\",\"days\":[1,2]}\n"
         "user: | tool_result toolu_1 [text '12 C'] cache"
         " | tool_result toolu_2 error [text 'no such city', image image/jpeg data=/9j/ url=]\n"
         "tool weather 'Forecast' {\"type\":\"object\",\"properties\":{\"city\":{\"type\":\"string\"}}} cache\n"
         "tool noop '' {}\n"
         "choice auto  serial\n"
         "max_tokens=4096\nstop '\n\nHuman:'\nstop 'END'\ntemperature=0.500000\ntop_p=0.900000\ntop_k=40\n"
         "reasoning on budget=2048 effort=\n"
         "user=user-7\n"},
        {"the smallest request: content and system as strings",
         R"({"model":"m","max_tokens":1,"system":"Be brief.","messages":[{"role":"user","content":"Hi"}]})",
         "model=m\nsystem: text 'Be brief.'\nuser: | text 'Hi'\nmax_tokens=1\n"},
        {"thinking off, a named tool, a tool_use without input, nulls as absent",
         R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"f"}]}],"system":null,)"
         R"("thinking":{"type":"disabled"},"tool_choice":{"type":"tool","name":"f"},"temperature":1,"stream":false})",
         "model=\nassistant: | tool_call a f {}\nchoice named f\ntemperature=1.000000\nreasoning off budget=- effort=\n"},
        {"tool_choice any and none", R"({"messages":[],"tool_choice":{"type":"any"}})", "model=\nchoice required \n"},
        {"tool_choice none", R"({"messages":[],"tool_choice":{"type":"none"}})", "model=\nchoice none \n"},
        {"blocks with no counterpart are dropped, the rest kept",
         R"({"messages":[{"role":"assistant","content":[{"type":"server_tool_use","id":"s","name":"web_search","input":{}},)"
         R"({"type":"text","text":"found","citations":[]},{"type":"image","source":{"type":"file","file_id":"f1"}},)"
         R"({"type":"document","source":{"type":"content","content":[{"type":"text","text":"c"}]}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"x",)"
         R"("content":[{"type":"search_result","source":"s"},{"type":"text","text":"ok"}]}]}],"service_tier":"auto","thinking":{"type":"adaptive"}})",
         "model=\nassistant: | text 'found'\nuser: | tool_result x [text 'ok']\n"},
    };
    for (const auto& c : cases) {
        chat_request request;
        std::string error;
        ASSERT_TRUE(dialect::anthropic::decode_request(c.json, &request, &error)) << c.name << ": " << error;
        EXPECT_EQ(dump(request), c.expected) << c.name;
    }
}

TEST(AnthropicRequestDecode, RefusesMalformedRequestsNamingTheMember) {
    struct {
        std::string json;
        std::string error;
    } cases[] = {
        {"", "The request body is not a JSON object"},
        {"[1]", "The request body is not a JSON object"},
        {R"({"max_tokens":10})", "messages must be an array"},
        {R"({"model":7,"messages":[]})", "model must be a string"},
        {R"({"messages":[{"role":"system","content":"x"}]})", R"(messages[0].role must be "user" or "assistant")"},
        {R"({"messages":[{"role":"user"}]})", "messages[0].content is missing"},
        {R"({"messages":[{"role":"user","content":7}]})", "messages[0].content must be a string or an array of blocks"},
        {R"({"messages":[{"role":"user","content":[{"type":"text","text":3}]}]})", "messages[0].content[0].text must be a string"},
        {R"({"messages":[{"role":"user","content":["hi"]}]})", "messages[0].content[0] must be an object"},
        {R"({"messages":[{"role":"user","content":[{"text":"x"}]}]})", "messages[0].content[0].type must be a string"},
        {R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"text","data":"x"}}]}]})",
         R"(messages[0].content[0].source.type must be "base64", "url" or "file")"},
        {R"({"messages":[{"role":"user","content":[{"type":"document","source":{"type":"pdf"}}]}]})",
         R"(messages[0].content[0].source.type must be "base64", "url", "text", "content" or "file")"},
        {R"({"messages":[{"role":"user","content":[{"type":"document","source":{"type":"base64","data":"x"}}]}]})",
         "messages[0].content[0].source.media_type must be a string"},
        {R"({"messages":[{"role":"user","content":[{"type":"text","text":"x","cache_control":{"type":"forever"}}]}]})",
         R"(messages[0].content[0].cache_control.type must be "ephemeral")"},
        {R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"f","input":"{}"}]}]})",
         "messages[0].content[0].input must be an object"},
        {R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","is_error":"yes"}]}]})",
         "messages[0].content[0].is_error must be true or false"},
        {R"({"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"x","signature":5}]}]})",
         "messages[0].content[0].signature must be a string"},
        {R"({"messages":[],"system":[{"type":"image"}]})", R"(system[0].type must be "text")"},
        {R"({"messages":[],"tools":[{"description":"d"}]})", "tools[0].name must be a string"},
        {R"({"messages":[],"tools":[{"name":"f","input_schema":"{}"}]})", "tools[0].input_schema must be an object"},
        {R"({"messages":[],"tool_choice":{"type":"tool"}})", "tool_choice.name must be a string"},
        {R"({"messages":[],"tool_choice":{"type":"some"}})", R"(tool_choice.type must be "auto", "any", "tool" or "none")"},
        {R"({"messages":[],"max_tokens":0})", "max_tokens must be a positive integer"},
        {R"({"messages":[],"max_tokens":"5"})", "max_tokens must be a positive integer"},
        {R"({"messages":[],"top_k":-1})", "top_k must be an integer of at least 0"},
        {R"({"messages":[],"temperature":"hot"})", "temperature must be a number"},
        {R"({"messages":[],"stop_sequences":"END"})", "stop_sequences must be an array of strings"},
        {R"({"messages":[],"stop_sequences":["a",1]})", "stop_sequences[1] must be a string"},
        {R"({"messages":[],"metadata":{"user_id":1}})", "metadata.user_id must be a string"},
        {R"({"messages":[],"thinking":{"type":"enabled"}})", "thinking.budget_tokens must be a positive integer"},
        {R"({"messages":[],"stream":"yes"})", "stream must be true or false"},
    };
    for (const auto& c : cases) {
        chat_request request;
        std::string error;
        EXPECT_FALSE(dialect::anthropic::decode_request(c.json, &request, &error)) << c.json;
        EXPECT_EQ(error, c.error) << c.json;
    }
}

// --debug names each member that has no counterpart, and never the daemon's own.
TEST(AnthropicRequestDecode, NamesDroppedMembersUnderDebug) {
    const std::string json =
        R"({"model":"m","provider":"p","token":"t","reply":"full","format":"anthropic","service_tier":"auto",)"
        R"("metadata":{"user_id":"u","session":"s"},"tools":[{"type":"web_search_20250305","name":"web_search"}],)"
        R"("messages":[{"role":"user","content":[{"type":"text","text":"x","citations":[]},{"type":"container_upload","file_id":"f"}]}]})";
    chat_request request;
    std::string error;
    const int saved = debug_mode;
    debug_mode = 1;
    testing::internal::CaptureStderr();
    const bool read = dialect::anthropic::decode_request(json, &request, &error);
    const std::string lines = testing::internal::GetCapturedStderr();
    debug_mode = saved;
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(lines,
              "[DEBUG] anthropic request: dropped \"messages[0].content[0].citations\"\n"
              "[DEBUG] anthropic request: dropped \"messages[0].content[1].type=container_upload\"\n"
              "[DEBUG] anthropic request: dropped \"tools[0].type=web_search_20250305\"\n"
              "[DEBUG] anthropic request: dropped \"metadata.session\"\n"
              "[DEBUG] anthropic request: dropped \"service_tier\"\n");
}

}  // namespace
