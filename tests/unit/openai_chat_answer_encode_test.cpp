// Canonical answer events written for an OpenAI chat-completions client:
// the whole chat.completion object, the chat.completion.chunk frames of a
// stream, and OpenAI's error object for a failed answer.
#include "dialect/openai_chat/answer_encode.h"

#include "base/json_build.h"
#include "base/utf8_repair.h"

#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <string>

namespace {

using namespace canonical;

event started(std::string id, std::string model) {
    event e;
    e.kind = event_kind::started;
    e.id = std::move(id);
    e.model = std::move(model);
    return e;
}

event of_text(event_kind kind, std::string text, int index = 0) {
    event e;
    e.kind = kind;
    e.text = std::move(text);
    e.index = index;
    return e;
}
event text(std::string t) { return of_text(event_kind::text_delta, std::move(t)); }
event thought(std::string t) { return of_text(event_kind::reasoning_delta, std::move(t)); }
event signature(std::string t) { return of_text(event_kind::reasoning_signature, std::move(t)); }
event arguments(int index, std::string t) { return of_text(event_kind::tool_call_arguments, std::move(t), index); }

event call(int index, std::string id, std::string name) {
    event e;
    e.kind = event_kind::tool_call_start;
    e.index = index;
    e.id = std::move(id);
    e.name = std::move(name);
    return e;
}

event counts(usage u) {
    event e;
    e.kind = event_kind::usage_report;
    e.counts = u;
    return e;
}

event finished(finish reason) {
    event e;
    e.kind = event_kind::finished;
    e.reason = reason;
    return e;
}

event failed(long status, std::string message, std::optional<int64_t> retry_after = {}) {
    event e;
    e.kind = event_kind::failed;
    e.status = status;
    e.text = std::move(message);
    e.retry_after_s = retry_after;
    return e;
}

// The text with its "created" set to 0, once it is checked to be the time now.
std::string with_created_zero(std::string json, int64_t before, int64_t after) {
    constexpr std::string_view k_member = "\"created\":";
    const size_t at = json.find(k_member);
    if (at == std::string::npos) return json;
    const size_t digits = at + k_member.size();
    const size_t end = json.find_first_not_of("0123456789", digits);
    const int64_t created = std::stoll(json.substr(digits, end - digits));
    EXPECT_TRUE(created >= before && created <= after) << json;
    return json.replace(digits, end - digits, "0");
}

// The answer's generated id, "chatcmpl-" and 16 hex digits, at the start of
// `json`; empty when it is not there.
std::string generated_id(const std::string& json) {
    constexpr std::string_view k_head = "{\"id\":\"chatcmpl-";
    if (json.rfind(k_head, 0) != 0) return "";
    const std::string hex = json.substr(k_head.size(), 16);
    if (hex.size() != 16 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) return "";
    if (json.compare(k_head.size() + 16, 2, "\",") != 0) return "";
    return "chatcmpl-" + hex;
}

std::string whole(const events& es, std::string_view model = {}) {
    const int64_t before = time(nullptr);
    std::string json = dialect::openai_chat::encode_answer(es, model);
    return with_created_zero(json, before, time(nullptr));
}

std::vector<std::string> streamed(const events& es, bool include_usage, std::string model = {}) {
    const int64_t before = time(nullptr);
    dialect::openai_chat::stream_encoder encoder(include_usage, std::move(model));
    std::vector<std::string> frames;
    for (const event& e : es) encoder.take(e, &frames);
    EXPECT_TRUE(encoder.ended());
    const int64_t after = time(nullptr);
    for (std::string& frame : frames) frame = with_created_zero(frame, before, after);
    return frames;
}

constexpr const char* k_usage_all =
    R"({"prompt_tokens":115,"completion_tokens":7,"total_tokens":122,"prompt_tokens_details":{"cached_tokens":100,)"
    R"("cache_write_tokens":5},"completion_tokens_details":{"reasoning_tokens":3}})";

const usage k_counts_all{10, 7, 100, 5, 3};

TEST(OpenAIChatAnswerEncode, WritesWholeAnswers) {
    const std::string head = R"({"id":"chatcmpl-1","object":"chat.completion","created":0,"model":"gpt-x","choices":[)";
    struct {
        const char* name;
        events in;
        std::string expected;
    } cases[] = {
        {"text, usage classes apart: prompt_tokens holds cache reads and writes",
         {started("chatcmpl-1", "gpt-x"), text("Hi/"), text("there"), counts({10, 1, {}, {}, {}}),
          counts({{}, 7, 100, 5, 3}), finished(finish::stop)},
         head + R"({"index":0,"message":{"role":"assistant","content":"Hi/there"},"logprobs":null,)"
                R"("finish_reason":"stop"}],"usage":)" + k_usage_all + "}"},
        {"reasoning, tool calls in their order, arguments from fragments; signatures have no place",
         {started("chatcmpl-1", "gpt-x"), thought("let me "), thought("see"), signature("sig"),
          call(0, "call_a", "w"), arguments(0, R"({"city":)"), call(1, "call_b", "t"), arguments(0, R"("Oslo"})"),
          arguments(1, "{}"), finished(finish::tool_calls)},
         head + R"({"index":0,"message":{"role":"assistant","content":null,"reasoning_content":"let me see",)"
                R"("tool_calls":[{"id":"call_a","type":"function","function":{"name":"w","arguments":"{\"city\":\"Oslo\"}"}},)"
                R"({"id":"call_b","type":"function","function":{"name":"t","arguments":"{}"}}]},"logprobs":null,)"
                R"("finish_reason":"tool_calls"}]})"},
        {"cut at the limit, bad UTF-8 replaced", {started("chatcmpl-1", "gpt-x"), text("a\xff"), finished(finish::length)},
         head + R"({"index":0,"message":{"role":"assistant","content":"a)" "\xef\xbf\xbd" R"("},"logprobs":null,)"
                R"("finish_reason":"length"}]})"},
        {"a refusal ends as a stop", {started("chatcmpl-1", "gpt-x"), text("no"), finished(finish::refusal)},
         head + R"({"index":0,"message":{"role":"assistant","content":"no"},"logprobs":null,"finish_reason":"stop"}]})"},
        {"content filter", {started("chatcmpl-1", ""), finished(finish::content_filter)},
         head + R"({"index":0,"message":{"role":"assistant","content":null},"logprobs":null,)"
                R"("finish_reason":"content_filter"}]})"},
        {"a provider error after text: only the error, with status and retry_after beside it",
         {started("chatcmpl-1", "gpt-x"), text("par"), failed(429, "Slow down", 20)},
         R"({"error":{"message":"Slow down","type":"rate_limit_error","param":null,"code":"rate_limit_exceeded"},)"
         R"("divavo":{"status_code":429,"retry_after":20}})"},
        {"an unreachable provider", {failed(0, "Could not resolve host")},
         R"({"error":{"message":"Could not resolve host","type":"api_connection_error","param":null,"code":null},)"
         R"("divavo":{"status_code":0}})"},
        {"a server error with no message", {failed(503, "")},
         R"({"error":{"message":"HTTP status 503 from the provider","type":"server_error","param":null,"code":null},)"
         R"("divavo":{"status_code":503}})"},
        {"a bad request", {failed(400, "bad")},
         R"({"error":{"message":"bad","type":"invalid_request_error","param":null,"code":null},"divavo":{"status_code":400}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(whole(c.in, "gpt-x"), c.expected) << c.name;
}

TEST(OpenAIChatAnswerEncode, GivesACallWithoutAnIdOneOfItsOwn) {
    const events in{started("chatcmpl-1", "m"), call(0, "", "f"), arguments(0, "{}"), finished(finish::tool_calls)};
    const std::string json = whole(in);
    const std::string before_id = R"("tool_calls":[{"id":")";
    const size_t at = json.find(before_id);
    ASSERT_NE(at, std::string::npos) << json;
    const std::string id = json.substr(at + before_id.size(), json.find('"', at + before_id.size()) - at - before_id.size());
    EXPECT_EQ(id.size(), 21u) << id;
    EXPECT_EQ(id.rfind("call_", 0), 0u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos) << id;
    std::vector<std::string> frames = streamed(in, false, "m");
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_NE(frames[1].find(R"("tool_calls":[{"index":0,"id":"call_)"), std::string::npos) << frames[1];
}

TEST(OpenAIChatAnswerEncode, GivesAnIdAndModelWhenTheProviderDoesNot) {
    const events in{started("", ""), text("x"), finished(finish::stop)};
    std::set<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        const std::string json = whole(in, "row-default");
        const std::string id = generated_id(json);
        ASSERT_FALSE(id.empty()) << json;
        const std::string head = "{\"id\":\"" + id + R"(","object":"chat.completion","created":0,"model":"row-default",)";
        EXPECT_EQ(json.substr(0, head.size()), head);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 3u);
}

// A chunk of the stream "chatcmpl-1" of "gpt-x" as OpenAI writes it.
std::string chunk(const std::string& delta, const char* finish_reason = nullptr, bool usage_member = false) {
    return R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":0,"model":"gpt-x","choices":[{"index":0,"delta":)" +
           delta + R"(,"logprobs":null,"finish_reason":)" +
           (finish_reason ? "\"" + std::string(finish_reason) + "\"" : std::string("null")) + "}]" +
           (usage_member ? R"(,"usage":null)" : "") + "}";
}

const std::string k_role = R"({"role":"assistant","content":""})";

TEST(OpenAIChatAnswerEncode, StreamsChunksAsOpenAISendsThem) {
    struct {
        const char* name;
        bool include_usage;
        events in;
        std::vector<std::string> expected;
    } cases[] = {
        {"text: the role first, one chunk per delta, the finish reason alone, no usage unasked",
         false,
         {started("chatcmpl-1", "gpt-x"), text("Hel"), text(""), text("lo"), counts(k_counts_all), finished(finish::stop)},
         {chunk(k_role), chunk(R"({"content":"Hel"})"), chunk(R"({"content":"lo"})"), chunk("{}", "stop")}},
        {"asked for usage: null on every chunk, then a usage chunk with no choices",
         true,
         {started("chatcmpl-1", "gpt-x"), text("a"), counts(k_counts_all), finished(finish::length)},
         {chunk(k_role, nullptr, true), chunk(R"({"content":"a"})", nullptr, true), chunk("{}", "length", true),
          R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":0,"model":"gpt-x","choices":[],"usage":)" +
              std::string(k_usage_all) + "}"}},
        {"reasoning, then calls: id, type and name on a call's first chunk only",
         false,
         {started("chatcmpl-1", "gpt-x"), thought("hmm"), signature("sig"), call(0, "call_a", "w"),
          arguments(0, R"({"c":)"), arguments(0, "1}"), call(1, "call_b", "t"), arguments(1, "{}"),
          finished(finish::tool_calls)},
         {chunk(k_role), chunk(R"({"reasoning_content":"hmm"})"),
          chunk(R"({"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"w","arguments":""}}]})"),
          chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"c\":"}}]})"),
          chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]})"),
          chunk(R"({"tool_calls":[{"index":1,"id":"call_b","type":"function","function":{"name":"t","arguments":""}}]})"),
          chunk(R"({"tool_calls":[{"index":1,"function":{"arguments":"{}"}}]})"), chunk("{}", "tool_calls")}},
        {"a character split between deltas goes out whole",
         false,
         {started("chatcmpl-1", "gpt-x"), text("5 \xe2\x82"), text("\xac!"), text("\xf0\x9f"), finished(finish::stop)},
         {chunk(k_role), chunk(R"({"content":"5 "})"), chunk("{\"content\":\"\xe2\x82\xac!\"}"),
          chunk("{\"content\":\"\xef\xbf\xbd\"}"), chunk("{}", "stop")}},
        {"a stream cut after text ends with OpenAI's error object, and nothing after it",
         true,
         {started("chatcmpl-1", "gpt-x"), text("par"), failed(0, "The stream stopped before its end", {}),
          text("late"), finished(finish::stop)},
         {chunk(k_role, nullptr, true), chunk(R"({"content":"par"})", nullptr, true),
          R"({"error":{"message":"The stream stopped before its end","type":"api_connection_error","param":null,)"
          R"("code":null},"divavo":{"status_code":0}})"}},
        {"a provider error before anything: the error alone",
         false,
         {failed(529, "Overloaded", 3)},
         {R"({"error":{"message":"Overloaded","type":"server_error","param":null,"code":null},)"
          R"("divavo":{"status_code":529,"retry_after":3}})"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> frames = streamed(c.in, c.include_usage, "gpt-x");
        EXPECT_EQ(frames, c.expected) << c.name;
        for (const std::string& frame : frames) EXPECT_EQ(utf8_valid_length(frame), frame.size()) << c.name;
    }
}

TEST(OpenAIChatAnswerEncode, StreamKeepsOneIdAndTheRequestedModelWhenTheProviderNamesNone) {
    dialect::openai_chat::stream_encoder encoder(false, "row-default");
    std::vector<std::string> frames;
    for (const event& e : {text("a"), text("b"), finished(finish::stop)}) encoder.take(e, &frames);
    ASSERT_EQ(frames.size(), 4u);
    const std::string id = generated_id(frames[0]);
    ASSERT_FALSE(id.empty()) << frames[0];
    for (const std::string& frame : frames) {
        EXPECT_EQ(frame.rfind("{\"id\":\"" + id + "\"", 0), 0u) << frame;
        EXPECT_NE(frame.find(R"("model":"row-default")"), std::string::npos) << frame;
    }
    EXPECT_NE(frames[0].find(R"("delta":{"role":"assistant","content":""})"), std::string::npos);
}


// The chunk json-c writes for a delta of one string member: what the text
// chunks, put together from bytes built once, must equal byte for byte.
std::string object_chunk(const std::string& id, const std::string& model, const char* member, const std::string& text,
                         bool usage_member) {
    using namespace json_build;
    ptr delta(allocated(json_object_new_object()));
    add(delta.get(), member, new_string(text));
    ptr choice(allocated(json_object_new_object()));
    add(choice.get(), "index", json_object_new_int(0));
    add(choice.get(), "delta", delta.release());
    add_null(choice.get(), "logprobs");
    add_null(choice.get(), "finish_reason");
    ptr choices(allocated(json_object_new_array()));
    append(choices.get(), choice.release());
    ptr obj(allocated(json_object_new_object()));
    add(obj.get(), "id", new_string(id));
    add(obj.get(), "object", new_string("chat.completion.chunk"));
    add(obj.get(), "created", json_object_new_int64(0));
    add(obj.get(), "model", new_string(model));
    add(obj.get(), "choices", choices.release());
    if (usage_member) add_null(obj.get(), "usage");
    return text_of(obj.get());
}

TEST(OpenAIChatAnswerEncode, TextChunksEqualTheChunkObjectsJsonCWrites) {
    std::string every_ascii_byte(1, '\0');
    for (int c = 1; c < 0x80; ++c) every_ascii_byte.push_back(static_cast<char>(c));
    const struct {
        const char* name;
        std::string id, model, text;
    } cases[] = {
        {"plain", "chatcmpl-1", "gpt-x", "Hello there"},
        {"every ASCII byte, NUL and controls among them", "chatcmpl-1", "gpt-x", every_ascii_byte},
        {"slashes, quotes and backslashes", "chatcmpl-1", "gpt-x", R"(a/b "c" \d \\ \u0041 </script>)"},
        {"unicode of every length", "chatcmpl-1", "gpt-x", "é € 𝄞 \u2028\u2029"},
        {"ill-formed bytes beside quotes and escapes", "chatcmpl-1", "gpt-x", "\xE2\"x\xC3\n\xFF\\\xF0\x9F" "a"},
        {"an id and model with quotes, escapes and a delta member in them", R"(id"\"delta":{})",
         "m\"o/d\\el\t\xC3\xA9\xFF", "x"},
    };
    for (const auto& c : cases) {
        for (const bool include_usage : {false, true}) {
            const std::vector<std::string> frames =
                streamed({started(c.id, c.model), text(c.text), thought(c.text), finished(finish::stop)}, include_usage);
            ASSERT_EQ(frames.size(), include_usage ? 5u : 4u) << c.name;
            EXPECT_EQ(frames[1], object_chunk(c.id, c.model, "content", c.text, include_usage)) << c.name;
            EXPECT_EQ(frames[2], object_chunk(c.id, c.model, "reasoning_content", c.text, include_usage)) << c.name;
        }
    }
}

}  // namespace
