// Canonical chats written as Anthropic Messages bodies: blocks of every kind
// with their cache marks, merged turns, tools and tool choice, options, and
// thinking with the room it needs.
#include "dialect/anthropic/request_encode.h"

#include "base/daemon_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace canonical;

part text(std::string t, std::optional<cache_mark> cache = std::nullopt) {
    part p;
    p.text = std::move(t);
    p.cache = std::move(cache);
    return p;
}

part of(part_kind kind) {
    part p;
    p.kind = kind;
    return p;
}

message turn(role who, std::vector<part> parts) { return {who, std::move(parts)}; }

chat_request hello() {
    chat_request r;
    r.messages.push_back(turn(role::user, {text("hi")}));
    return r;
}

constexpr const char* k_hello_messages = R"("messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}])";

std::string body(const std::string& rest) {
    return std::string(R"({"model":"claude-x","max_tokens":4096,)") + rest + "}";
}

TEST(AnthropicRequestEncode, WritesEachPartOfTheChat) {
    struct Case {
        const char* name;
        std::function<chat_request()> request;
        std::string expected;
    };
    const Case cases[] = {
        {"one user text", hello, body(k_hello_messages)},
        {"system parts joined into one string, empty text and empty turns left out",
         [] {
             chat_request r = hello();
             r.system = {text("Be brief."), text(""), text("Be kind.")};
             r.messages.insert(r.messages.begin(), turn(role::user, {text("")}));
             return r;
         },
         body(std::string(R"("system":"Be brief.\n\nBe kind.",)") + k_hello_messages)},
        {"a cache mark makes the system text blocks",
         [] {
             chat_request r = hello();
             r.system = {text("rules"), text("long context", cache_mark{"1h"})};
             return r;
         },
         body(std::string(R"("system":[{"type":"text","text":"rules"},{"type":"text","text":"long context",)"
                          R"("cache_control":{"type":"ephemeral","ttl":"1h"}}],)") +
              k_hello_messages)},
        {"images and documents of each source, a marked block",
         [] {
             part png = of(part_kind::image);
             png.media_type = "image/png";
             png.data = "iVBOR";
             part remote = of(part_kind::image);
             remote.url = "https://example.com/a.jpg";
             part pdf = of(part_kind::document);
             pdf.media_type = "application/pdf";
             pdf.data = "JVBE";
             pdf.title = "Report";
             pdf.cache = cache_mark{};
             part linked = of(part_kind::document);
             linked.url = "https://example.com/b.pdf";
             part plain = of(part_kind::document);
             plain.text = "notes";
             part sourceless = of(part_kind::image);
             chat_request r;
             r.messages.push_back(turn(role::user, {png, remote, pdf, linked, plain, sourceless, text("look")}));
             return r;
         },
         body(R"("messages":[{"role":"user","content":[)"
              R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBOR"}},)"
              R"({"type":"image","source":{"type":"url","url":"https://example.com/a.jpg"}},)"
              R"({"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JVBE"},"title":"Report",)"
              R"("cache_control":{"type":"ephemeral"}},)"
              R"({"type":"document","source":{"type":"url","url":"https://example.com/b.pdf"}},)"
              R"({"type":"document","source":{"type":"text","media_type":"text/plain","data":"notes"}},)"
              R"({"type":"text","text":"look"}]}])")},
        {"a tool round trip: calls (one with unreadable arguments), results merged with the next user turn",
         [] {
             part call = of(part_kind::tool_call);
             call.id = "toolu_1";
             call.name = "weather";
             call.arguments = R"({"city":"Oslo"})";
             part broken = call;
             broken.id = "toolu_2";
             broken.arguments = "{\"city\":";
             part result = of(part_kind::tool_result);
             result.id = "toolu_1";
             result.content = {text("4 C")};
             part image = of(part_kind::image);
             image.media_type = "image/png";
             image.data = "AA";
             result.content.push_back(image);
             part failed = of(part_kind::tool_result);
             failed.id = "toolu_2";
             failed.is_error = true;
             failed.content = {text("bad input")};
             chat_request r = hello();
             r.messages.push_back(turn(role::assistant, {text("Let me look."), call, broken}));
             r.messages.push_back(turn(role::user, {result}));
             r.messages.push_back(turn(role::user, {failed}));
             r.messages.push_back(turn(role::user, {text("and?")}));
             return r;
         },
         body(R"("messages":[{"role":"user","content":[{"type":"text","text":"hi"}]},)"
              R"({"role":"assistant","content":[{"type":"text","text":"Let me look."},)"
              R"({"type":"tool_use","id":"toolu_1","name":"weather","input":{"city":"Oslo"}},)"
              R"({"type":"tool_use","id":"toolu_2","name":"weather","input":{}}]},)"
              R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":[{"type":"text","text":"4 C"},)"
              R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA"}}]},)"
              R"({"type":"tool_result","tool_use_id":"toolu_2","content":[{"type":"text","text":"bad input"}],"is_error":true},)"
              R"({"type":"text","text":"and?"}]}])")},
        {"thinking blocks handed back with their signatures and redacted data",
         [] {
             part thought = of(part_kind::reasoning);
             thought.text = "First, the units.";
             thought.signature = "EqQBCkYIBRgCKkD+/=";
             part hidden = of(part_kind::redacted_reasoning);
             hidden.data = "EmwKAhgBEgy3va3pzix";
             part call = of(part_kind::tool_call);
             call.id = "t";
             call.name = "f";
             chat_request r = hello();
             r.messages.push_back(turn(role::assistant, {thought, hidden, call}));
             return r;
         },
         body(R"("messages":[{"role":"user","content":[{"type":"text","text":"hi"}]},)"
              R"({"role":"assistant","content":[{"type":"thinking","thinking":"First, the units.","signature":"EqQBCkYIBRgCKkD+/="},)"
              R"({"type":"redacted_thinking","data":"EmwKAhgBEgy3va3pzix"},{"type":"tool_use","id":"t","name":"f","input":{}}]}])")},
        {"tools with schemas and a cache mark, one call at most",
         [] {
             chat_request r = hello();
             tool weather;
             weather.name = "weather";
             weather.description = "The weather now";
             weather.parameters = R"({"type":"object","properties":{"city":{"type":"string"}}})";
             tool now;
             now.name = "now";
             now.cache = cache_mark{};
             r.tools = {weather, now};
             r.choice = tool_choice{tool_choice::kind::required, "", false};
             return r;
         },
         body(std::string(k_hello_messages) +
              R"(,"tools":[{"name":"weather","description":"The weather now","input_schema":{"type":"object",)"
              R"("properties":{"city":{"type":"string"}}}},{"name":"now","input_schema":{"type":"object"},)"
              R"("cache_control":{"type":"ephemeral"}}],"tool_choice":{"type":"any","disable_parallel_tool_use":true})")},
        {"the options Anthropic takes, and what it has no place for dropped",
         [] {
             chat_request r = hello();
             r.opts.max_tokens = 300;
             r.opts.stop = {"END", "\n\n"};
             r.opts.temperature = 0.7;
             r.opts.top_p = 0.9;
             r.opts.top_k = 40;
             r.opts.user = "user-42";
             r.opts.seed = 1;
             r.opts.response_format = R"({"type":"json_object"})";
             r.stream = true;
             return r;
         },
         std::string(R"({"model":"claude-x","max_tokens":300,)") + k_hello_messages +
             R"(,"stop_sequences":["END","\n\n"],"temperature":0.7,"top_p":0.9,"top_k":40,)"
             R"("metadata":{"user_id":"user-42"},"stream":true})"},
    };
    for (const Case& c : cases) EXPECT_EQ(dialect::anthropic::encode_request(c.request(), "claude-x"), c.expected) << c.name;
}

TEST(AnthropicRequestEncode, ToolChoices) {
    using kind = tool_choice::kind;
    struct {
        tool_choice choice;
        const char* expected;
    } cases[] = {
        {{kind::automatic, "", true}, R"({"type":"auto"})"},
        {{kind::automatic, "", false}, R"({"type":"auto","disable_parallel_tool_use":true})"},
        {{kind::named, "weather", true}, R"({"type":"tool","name":"weather"})"},
        {{kind::none, "", false}, R"({"type":"none"})"},
    };
    for (const auto& c : cases) {
        chat_request r = hello();
        r.choice = c.choice;
        EXPECT_EQ(dialect::anthropic::encode_request(r, "claude-x"),
                  body(std::string(k_hello_messages) + R"(,"tool_choice":)" + c.expected))
            << c.expected;
    }
}

TEST(AnthropicRequestEncode, ThinkingGetsItsBudgetAndRoom) {
    struct {
        const char* name;
        reasoning_request reasoning;
        std::optional<int64_t> max_tokens;
        const char* expected_tail;  // after the messages
        int64_t expected_max_tokens;
    } cases[] = {
        {"an effort as its budget, max_tokens raised past it, sampling changes dropped", {"high", std::nullopt, true},
         std::nullopt, R"(,"top_p":0.97,"thinking":{"type":"enabled","budget_tokens":24576})", 24576 + 4096},
        {"a budget kept, within a larger limit", {"", 10000, true}, 32000,
         R"(,"top_p":0.97,"thinking":{"type":"enabled","budget_tokens":10000})", 32000},
        {"a budget below Anthropic's least", {"", 100, true}, 1024,
         R"(,"top_p":0.97,"thinking":{"type":"enabled","budget_tokens":1024})", 2048},
        {"thinking asked off", {"high", std::nullopt, false}, std::nullopt,
         R"(,"temperature":0.5,"top_p":0.97,"top_k":5,"thinking":{"type":"disabled"})", 4096},
        {"effort none", {"none", std::nullopt, true}, std::nullopt,
         R"(,"temperature":0.5,"top_p":0.97,"top_k":5,"thinking":{"type":"disabled"})", 4096},
    };
    for (const auto& c : cases) {
        chat_request r = hello();
        r.opts.reasoning = c.reasoning;
        r.opts.max_tokens = c.max_tokens;
        r.opts.temperature = 0.5;
        r.opts.top_p = 0.97;
        r.opts.top_k = 5;
        EXPECT_EQ(dialect::anthropic::encode_request(r, "claude-x"),
                  std::string(R"({"model":"claude-x","max_tokens":)") + std::to_string(c.expected_max_tokens) + "," +
                      k_hello_messages + c.expected_tail + "}")
            << c.name;
    }
    // A top_p under what Anthropic allows beside thinking goes too.
    chat_request r = hello();
    r.opts.reasoning = reasoning_request{"low", std::nullopt, true};
    r.opts.top_p = 0.5;
    EXPECT_EQ(dialect::anthropic::encode_request(r, "claude-x"),
              std::string(R"({"model":"claude-x","max_tokens":4096,)") + k_hello_messages +
                  R"(,"thinking":{"type":"enabled","budget_tokens":2048}})");
}

TEST(AnthropicRequestEncode, ModelFromTheRequestWhenNoneGiven) {
    chat_request r = hello();
    r.model = "claude-own";
    EXPECT_EQ(dialect::anthropic::encode_request(r, ""),
              std::string(R"({"model":"claude-own","max_tokens":4096,)") + k_hello_messages + "}");
}

}  // namespace

namespace {

TEST(AnthropicRequestEncode, DebugLinesNameWhatWasDropped) {
    chat_request r = hello();
    part call = of(part_kind::tool_call);
    call.id = "toolu_7";
    call.name = "f";
    call.arguments = "not json";
    r.messages.push_back(turn(role::assistant, {call}));
    r.opts.seed = 3;
    r.opts.response_format = R"({"type":"json_object"})";
    debug_mode = 1;
    testing::internal::CaptureStderr();
    dialect::anthropic::encode_request(r, "claude-x");
    const std::string lines = testing::internal::GetCapturedStderr();
    debug_mode = 0;
    EXPECT_NE(lines.find("[DEBUG] anthropic request: dropped \"seed\"\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("[DEBUG] anthropic request: dropped \"response_format\"\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("\"toolu_7\""), std::string::npos) << lines;
}

}  // namespace
