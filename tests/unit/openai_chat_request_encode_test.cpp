// The canonical chat written as an OpenAI-compatible body: turns and their
// parts, tool results as tool messages, tools and tool choice, the options,
// reasoning effort from a budget, and what the format has no place for.
#include "dialect/openai_chat/request_encode.h"

#include "base/daemon_state.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using dialect::openai_chat::encode_request;
using canonical::part_kind;

canonical::part text(std::string t) {
    canonical::part p;
    p.text = std::move(t);
    return p;
}

canonical::part of_kind(part_kind kind) {
    canonical::part p;
    p.kind = kind;
    return p;
}

canonical::part call(std::string id, std::string name, std::string arguments) {
    canonical::part p = of_kind(part_kind::tool_call);
    p.id = std::move(id);
    p.name = std::move(name);
    p.arguments = std::move(arguments);
    return p;
}

canonical::part result(std::string id, std::vector<canonical::part> content, bool is_error = false) {
    canonical::part p = of_kind(part_kind::tool_result);
    p.id = std::move(id);
    p.content = std::move(content);
    p.is_error = is_error;
    return p;
}

canonical::part media(part_kind kind, std::string media_type, std::string data, std::string url = "") {
    canonical::part p = of_kind(kind);
    p.media_type = std::move(media_type);
    p.data = std::move(data);
    p.url = std::move(url);
    return p;
}

canonical::part reasoning(std::string thought, std::string signature) {
    canonical::part p = of_kind(part_kind::reasoning);
    p.text = std::move(thought);
    p.signature = std::move(signature);
    return p;
}

canonical::message turn(canonical::role who, std::vector<canonical::part> parts) { return {who, std::move(parts)}; }

constexpr canonical::role user = canonical::role::user;
constexpr canonical::role assistant = canonical::role::assistant;

TEST(OpenaiChatRequest, WritesEachShape) {
    struct case_t {
        const char* name;
        canonical::chat_request request;
        std::string body;
    };
    std::vector<case_t> cases;

    {
        canonical::chat_request r;
        r.system = {text("Be brief."), text("Answer in French.")};
        r.system[0].cache = canonical::cache_mark{};
        r.messages = {turn(user, {text("Hi/there")})};
        r.opts.max_tokens = 100;
        r.opts.stop = {"END"};
        r.opts.temperature = 0.7;
        r.opts.top_p = 1;
        r.opts.seed = 42;
        r.opts.user = "u-1";
        r.stream = true;
        cases.push_back({"system joined, options, streamed", r,
                         R"({"model":"m","messages":[{"role":"system","content":"Be brief.\n\nAnswer in French."},)"
                         R"({"role":"user","content":"Hi/there"}],"max_tokens":100,"stop":["END"],"temperature":0.7,)"
                         R"("top_p":1,"seed":42,"user":"u-1","stream":true,"stream_options":{"include_usage":true}})"});
    }
    {
        canonical::chat_request r;
        canonical::part pdf = media(part_kind::document, "application/pdf", "JVBER");
        canonical::part note = of_kind(part_kind::document);
        note.media_type = "text/plain";
        note.text = "the note";
        r.messages = {turn(user, {text("Look:"), media(part_kind::image, "image/png", "iVBOR"),
                                  media(part_kind::image, "", "", "https://x.test/a.jpg"), pdf, note})};
        cases.push_back({"images as data and URL, a text document, a PDF dropped", r,
                         R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"Look:"},)"
                         R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBOR"}},)"
                         R"({"type":"image_url","image_url":{"url":"https://x.test/a.jpg"}},)"
                         R"({"type":"text","text":"the note"}]}]})"});
    }
    {
        canonical::chat_request r;
        r.messages = {
            turn(user, {text("Weather in Oslo and Rome?")}),
            turn(assistant, {reasoning("two cities", "sig"), of_kind(part_kind::redacted_reasoning), text("Checking."),
                             call("c1", "weather", R"({"city":"Oslo"})"), call("c2", "weather", "")}),
            turn(user, {result("c1", {text("cold")}),
                        result("c2", {text("warm"), text(" and dry"), media(part_kind::image, "image/png", "x")}, true),
                        text("Thanks")}),
            turn(assistant, {call("c3", "noop", "{}")}),
        };
        canonical::tool weather;
        weather.name = "weather";
        weather.description = "Current weather";
        weather.parameters = R"({"type":"object","properties":{"city":{"type":"string"}}})";
        weather.cache = canonical::cache_mark{"1h"};
        canonical::tool noop;
        noop.name = "noop";
        noop.parameters = "{}";
        r.tools = {weather, noop};
        r.choice = canonical::tool_choice{canonical::tool_choice::kind::named, "weather", false};
        cases.push_back({"a tool-call round trip, reasoning dropped", r,
                         R"({"model":"m","messages":[{"role":"user","content":"Weather in Oslo and Rome?"},)"
                         R"({"role":"assistant","content":"Checking.","tool_calls":[)"
                         R"({"id":"c1","type":"function","function":{"name":"weather","arguments":"{\"city\":\"Oslo\"}"}},)"
                         R"({"id":"c2","type":"function","function":{"name":"weather","arguments":"{}"}}]},)"
                         R"({"role":"tool","content":"cold","tool_call_id":"c1"},)"
                         R"({"role":"tool","content":[{"type":"text","text":"warm"},{"type":"text","text":" and dry"}],"tool_call_id":"c2"},)"
                         R"({"role":"user","content":"Thanks"},)"
                         R"({"role":"assistant","content":null,"tool_calls":[{"id":"c3","type":"function","function":{"name":"noop","arguments":"{}"}}]}],)"
                         R"("tools":[{"type":"function","function":{"name":"weather","description":"Current weather",)"
                         R"("parameters":{"type":"object","properties":{"city":{"type":"string"}}}}},)"
                         R"({"type":"function","function":{"name":"noop","parameters":{}}}],)"
                         R"("tool_choice":{"type":"function","function":{"name":"weather"}},"parallel_tool_calls":false})"});
    }
    {
        canonical::chat_request r;
        r.messages = {turn(user, {text("a"), text("b")})};
        r.choice = canonical::tool_choice{canonical::tool_choice::kind::required, "", true};
        r.opts.top_k = 40;
        r.opts.reasoning = canonical::reasoning_request{"", 3000};
        r.opts.response_format = R"({"type":"json_object"})";
        cases.push_back({"effort from a budget; no tools, so no tool choice; top_k dropped", r,
                         R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}],)"
                         R"("response_format":{"type":"json_object"},"reasoning_effort":"low"})"});
    }
    for (auto [effort, budget, enabled, member] :
         {std::tuple{"", 1024, true, R"(,"reasoning_effort":"minimal")"}, {"", 1025, true, R"(,"reasoning_effort":"low")"},
          {"", 16384, true, R"(,"reasoning_effort":"medium")"}, {"", 16385, true, R"(,"reasoning_effort":"high")"},
          {"high", 1, true, R"(,"reasoning_effort":"high")"}, {"low", 0, false, ""}}) {
        canonical::chat_request r;
        r.messages = {turn(user, {text("q")})};
        r.opts.reasoning = canonical::reasoning_request{effort, budget, enabled};
        cases.push_back({"reasoning effort", r,
                         std::string(R"({"model":"m","messages":[{"role":"user","content":"q"}])") + member + "}"});
    }
    {
        canonical::chat_request r;
        r.messages = {turn(assistant, {reasoning("only thinking", "")})};
        r.tools = {canonical::tool{"t", "", "not json", {}}};
        r.choice = canonical::tool_choice{};
        cases.push_back({"a turn of reasoning alone; a schema that is not JSON", r,
                         R"({"model":"m","messages":[{"role":"assistant","content":""}],)"
                         R"("tools":[{"type":"function","function":{"name":"t"}}],"tool_choice":"auto"})"});
    }
    {
        canonical::chat_request r;
        r.messages = {turn(user, {text("bad \xff byte")})};
        r.opts.temperature = 0.1 + 0.2;
        cases.push_back({"valid UTF-8, a double read back exactly", r,
                         "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"bad \xEF\xBF\xBD byte\"}],"
                         "\"temperature\":0.30000000000000004}"});
    }
    for (const case_t& c : cases) EXPECT_EQ(encode_request(c.request, "m"), c.body) << c.name;
}

// What has no place in the body is named on stderr under --debug; a cache
// mark has no counterpart and is left out silently.
TEST(OpenaiChatRequest, NamesWhatItDropsUnderDebug) {
    canonical::chat_request r;
    canonical::part marked = text("q");
    marked.cache = canonical::cache_mark{};
    r.messages = {turn(user, {marked, media(part_kind::document, "application/pdf", "JVBER")}),
                  turn(assistant, {reasoning("hm", "sig"), text("a")})};
    r.opts.top_k = 5;
    const int saved = debug_mode;
    debug_mode = 1;
    testing::internal::CaptureStderr();
    encode_request(r, "m");
    const std::string said = testing::internal::GetCapturedStderr();
    debug_mode = saved;
    EXPECT_EQ(said,
              "[DEBUG] openai chat body: dropped \"document\"\n"
              "[DEBUG] openai chat body: dropped \"reasoning\"\n"
              "[DEBUG] openai chat body: dropped \"top_k\"\n");
}

}  // namespace
