// Catalogue lookup, routing decisions and request translation, in-process.
#include "base/owned_memory.h"
#include "provider/catalogue.h"
#include "daemon/routing.h"
#include "provider/translation.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

JsonPtr parse(const std::string& text) {
    JsonPtr obj(json_tokener_parse(text.c_str()));
    EXPECT_NE(obj, nullptr) << text;
    return obj;
}

TEST(Catalogue, HasTwentyTwoRowsInOrder) {
    std::vector<std::string> names;
    for (const provider_entry* row = provider_catalogue; row->name; ++row) names.push_back(row->name);
    ASSERT_EQ(names.size(), 22u);
    EXPECT_EQ(names.front(), "riradud");
    EXPECT_EQ(names[2], "vaska");
    EXPECT_EQ(names.back(), "textgenwebui");
}

TEST(Catalogue, LookupIsExactAndCaseSensitive) {
    struct {
        const char* name;
        const char* expected;  // null: no row
    } cases[] = {
        {"openai", "openai"}, {"OpenAI", nullptr},  {"openai ", nullptr}, {"", nullptr},
        {"x", "x"},           {"xai", nullptr},     {"riradud", "riradud"}, {"apple", "apple"},
        {"llmstudio", "llmstudio"}, {"lmstudio", nullptr},
    };
    for (const auto& c : cases) {
        const provider_entry* row = provider_lookup(c.name);
        if (c.expected == nullptr) {
            EXPECT_EQ(row, nullptr) << c.name;
        } else {
            ASSERT_NE(row, nullptr) << c.name;
            EXPECT_STREQ(row->name, c.expected);
        }
    }
    EXPECT_EQ(provider_lookup(nullptr), nullptr);
}

TEST(Catalogue, UrlsFollowSchemeRules) {
    for (const provider_entry* row = provider_catalogue; row->name; ++row) {
        if (strcmp(row->name, "riradud") == 0 || strcmp(row->name, "apple") == 0) {
            EXPECT_EQ(row->chat_url, nullptr);
            EXPECT_EQ(row->models_url, nullptr);
            EXPECT_EQ(row->dialect, provider_dialect::companion);
            ASSERT_NE(row->companion, nullptr);
            continue;
        }
        EXPECT_EQ(row->companion, nullptr) << row->name;
        ASSERT_NE(row->chat_url, nullptr) << row->name;
        bool https = strncmp(row->chat_url, "https://", 8) == 0;
        bool loopback = strncmp(row->chat_url, "http://127.0.0.1:", 17) == 0;
        EXPECT_TRUE(https || loopback) << row->chat_url;
        EXPECT_EQ(uses_x_api_key(row), strcmp(row->name, "anthropic") == 0);
        EXPECT_EQ(row->dialect == provider_dialect::hosted, strcmp(row->name, "vaska") == 0);
        EXPECT_EQ(row->dialect == provider_dialect::ollama, strcmp(row->name, "ollama") == 0);
    }
    EXPECT_STREQ(provider_lookup("ollama")->models_url, "http://127.0.0.1:11434/api/tags");
    EXPECT_EQ(provider_lookup("vaska")->models_url, nullptr);
    EXPECT_STREQ(hosted_command_url, "https://api.vaska.ai/api/command");
    EXPECT_STREQ(provider_lookup("riradud")->companion->socket_suffix, "/.vaska-mlx.sock");
    EXPECT_STREQ(provider_lookup("apple")->companion->daemon_name, "pomad");
}

TEST(Routing, DecidesProviderKindKeyRoadAndUrl) {
    struct {
        const char* request;
        const char* provider;  // null: unknown
        request_kind kind;
        const char* key;
        request_road road;
        const char* url;
    } cases[] = {
        {R"({})", "vaska", request_kind::chat, nullptr, request_road::http_transfer, "https://api.vaska.ai/api/chat"},
        {R"({"provider":42})", "vaska", request_kind::chat, nullptr, request_road::http_transfer,
         "https://api.vaska.ai/api/chat"},
        {R"({"provider":null,"list_models":true})", "vaska", request_kind::model_list, nullptr,
         request_road::builtin_model_list, nullptr},
        {R"({"provider":"vaska","list_models":"no","command":1})", "vaska", request_kind::model_list, nullptr,
         request_road::builtin_model_list, nullptr},
        {R"({"provider":"vaska","command":null,"token":"k"})", "vaska", request_kind::command, "k",
         request_road::http_transfer, "https://api.vaska.ai/api/command"},
        {R"({"provider":"openai","list_models":1,"command":"x"})", "openai", request_kind::model_list, nullptr,
         request_road::http_transfer, "https://api.openai.com/v1/models"},
        {R"({"provider":"openai","command":false})", "openai", request_kind::command, nullptr,
         request_road::http_transfer, "https://api.openai.com/v1/chat/completions"},
        {R"({"provider":"openai","list_models":0,"token":""})", "openai", request_kind::chat, nullptr,
         request_road::http_transfer, "https://api.openai.com/v1/chat/completions"},
        {R"({"provider":"groq","list_models":false,"token":7})", "groq", request_kind::chat, nullptr,
         request_road::http_transfer, "https://api.groq.com/openai/v1/chat/completions"},
        {R"({"provider":"ollama","list_models":"yes"})", "ollama", request_kind::model_list, nullptr,
         request_road::http_transfer, "http://127.0.0.1:11434/api/tags"},
        {R"({"provider":"riradud","list_models":true,"token":"t"})", "riradud", request_kind::model_list, "t",
         request_road::companion_relay, nullptr},
        {R"({"provider":"apple","command":{}})", "apple", request_kind::command, nullptr, request_road::companion_relay,
         nullptr},
        {R"({"provider":"Apple"})", nullptr, request_kind::chat, nullptr, request_road::http_transfer, nullptr},
        {R"({"provider":""})", nullptr, request_kind::chat, nullptr, request_road::http_transfer, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        JsonPtr request = parse(c.request);
        route_plan plan = plan_route(request.get());
        if (c.provider == nullptr) {
            EXPECT_EQ(plan.provider, nullptr);
            continue;
        }
        ASSERT_NE(plan.provider, nullptr);
        EXPECT_STREQ(plan.provider->name, c.provider);
        EXPECT_EQ(plan.kind, c.kind);
        EXPECT_STREQ(plan.api_key, c.key);
        EXPECT_EQ(plan.road, c.road);
        EXPECT_STREQ(plan.url, c.url);
    }
}

// Only chats to a provider that speaks one of the two chat dialects over HTTP
// take the full reply; the hosted service, companions and commands pass through.
TEST(Routing, FullReplyOnlyForHttpChats) {
    struct {
        const char* request;
        reply_shape shape;
    } cases[] = {
        {R"({"provider":"openai","reply":"full","messages":[]})", reply_shape::full},
        {R"({"provider":"anthropic","reply":"full","stream":true,"messages":[]})", reply_shape::full_streamed},
        {R"({"provider":"ollama","reply":"full","stream":true})", reply_shape::full_streamed},
        {R"({"provider":"openai","reply":"full","stream":"yes"})", reply_shape::full},
        {R"({"provider":"openai","stream":true,"messages":[]})", reply_shape::plain},
        {R"({"provider":"openai","reply":"plain"})", reply_shape::plain},
        {R"({"provider":"vaska","reply":"full","stream":true})", reply_shape::plain},
        {R"({"provider":"riradud","reply":"full","stream":true})", reply_shape::plain},
        {R"({"provider":"openai","reply":"full","command":"x"})", reply_shape::plain},
        {R"({"provider":"openai","reply":"full","list_models":true})", reply_shape::plain},
    };
    for (const auto& c : cases) {
        JsonPtr request = parse(c.request);
        EXPECT_EQ(plan_route(request.get()).shape, c.shape) << c.request;
    }
}

std::string body_for(const char* provider, const std::string& request_text) {
    JsonPtr request = parse(request_text);
    route_plan plan = plan_route(request.get());
    char* body = provider_body_text(request.get(), provider_lookup(provider), plan.kind);
    std::string text = body ? body : "(none)";
    free(body);
    return text;
}

TEST(Translation, BuildsEachBodyForm) {
    struct {
        const char* provider;
        const char* request;
        const char* body;
    } cases[] = {
        // OpenAI-compatible: messages, model, then the rest in order; no token or provider.
        {"openai", R"({"provider":"openai","model":"","token":"k","messages":[{"role":"user","content":"a/b"}],"temperature":0.5})",
         R"({"messages":[{"role":"user","content":"a\/b"}],"model":"gpt-5.2","temperature":0.5})"},
        {"mistral", R"({"provider":"mistral","stream":false,"model":"m","top_p":1,"messages":[]})",
         R"({"messages":[],"model":"m","stream":false,"top_p":1})"},
        {"groq", R"({"provider":"groq"})", R"({"model":"moonshotai\/kimi-k2-instruct"})"},
        {"groq", R"({"provider":"groq","messages":null,"list_models":false})",
         R"({"model":"moonshotai\/kimi-k2-instruct","list_models":false})"},
        {"ollama", R"({"provider":"ollama","model":7,"messages":"hi"})", R"({"messages":"hi","model":"llama3"})"},
        // Anthropic: model, max_tokens, filtered messages, then the rest.
        {"anthropic",
         R"({"provider":"anthropic","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"},{"content":"x"},{"role":null},3,{"role":"assistant","content":"a"}],"system":"top"})",
         R"({"model":"claude-opus-4-5-20251101","max_tokens":4096,"messages":[{"role":"user","content":"u"},{"role":"assistant","content":"a"}],"system":"top"})"},
        {"anthropic", R"({"provider":"anthropic","max_tokens":512,"model":"c"})",
         R"({"model":"c","max_tokens":512,"messages":[]})"},
        {"anthropic", R"({"provider":"anthropic","messages":{"role":"user"}})",
         R"({"model":"claude-opus-4-5-20251101","max_tokens":4096,"messages":[]})"},
        // Hosted chat: passed through without "token", nothing added.
        {"vaska", R"({"provider":"vaska","token":"k","messages":[],"x":{"y":1}})",
         R"({"provider":"vaska","messages":[],"x":{"y":1}})"},
        {"vaska", R"({ "messages" : [ ] })", R"({"messages":[]})"},
        // Commands: passed through with "token".
        {"vaska", R"({"provider":"vaska","command":"run","token":"k"})",
         R"({"provider":"vaska","command":"run","token":"k"})"},
        {"openai", R"({"provider":"openai","command":null,"token":"k"})", R"({"provider":"openai","command":null,"token":"k"})"},
        // Model lists go out as GET without a body, even when they carry "command".
        {"openai", R"({"provider":"openai","command":null,"token":"k","list_models":true})", "(none)"},
        {"openai", R"({"provider":"openai","list_models":true})", "(none)"},
    };
    for (const auto& c : cases) EXPECT_EQ(body_for(c.provider, c.request), c.body) << c.request;
}

std::vector<std::string> lines_of(curl_slist* list) {
    std::vector<std::string> lines;
    for (curl_slist* item = list; item; item = item->next) lines.emplace_back(item->data);
    curl_slist_free_all(list);
    return lines;
}

TEST(Translation, HeaderStyles) {
    using lines = std::vector<std::string>;
    EXPECT_EQ(lines_of(header_list_for("sk-1", true)),
              (lines{"x-api-key: sk-1", "anthropic-version: 2023-06-01", "Content-Type: application/json"}));
    EXPECT_EQ(lines_of(header_list_for("sk-1", false)),
              (lines{"Authorization: Bearer sk-1", "Content-Type: application/json"}));
    EXPECT_EQ(lines_of(header_list_for("", true)), (lines{"Content-Type: application/json"}));
    EXPECT_EQ(lines_of(header_list_for(nullptr, false)), (lines{"Content-Type: application/json"}));

    std::string long_key(2000, 'k');
    lines bearer = lines_of(header_list_for(long_key.c_str(), false));
    EXPECT_EQ(bearer[0].size(), 1023u);
    EXPECT_EQ(bearer[0], "Authorization: Bearer " + std::string(1001, 'k'));
    lines x_api = lines_of(header_list_for(long_key.c_str(), true));
    EXPECT_EQ(x_api[0], "x-api-key: " + std::string(1012, 'k'));

    // A long key of two-byte characters loses the one that would straddle 1023 bytes.
    std::string accented_key;
    for (int i = 0; i < 600; ++i) accented_key += "\xC3\xA9";
    EXPECT_EQ(lines_of(header_list_for(accented_key.c_str(), false))[0],
              "Authorization: Bearer " + accented_key.substr(0, 1000));
    EXPECT_EQ(lines_of(header_list_for(accented_key.c_str(), true))[0], "x-api-key: " + accented_key.substr(0, 1012));
}

// An Anthropic client's own version and beta flags, from the request's
// "headers" member: the version replaces the default one, never doubles
// it, and a value that could break the header block is left out.
TEST(Translation, AnthropicClientHeaders) {
    using lines = std::vector<std::string>;
    struct {
        const char* request;
        lines expected;
    } cases[] = {
        {R"({"headers":{"anthropic-version":"2026-10-21","anthropic-beta":"a-1,b-2"}})",
         {"x-api-key: sk-1", "Content-Type: application/json", "anthropic-version: 2026-10-21", "anthropic-beta: a-1,b-2"}},
        {R"({"headers":{"anthropic-beta":"a-1"}})",
         {"x-api-key: sk-1", "anthropic-version: 2023-06-01", "Content-Type: application/json", "anthropic-beta: a-1"}},
        {R"({"headers":{"anthropic-beta":"a\r\nX-Injected: 1","anthropic-version":7,"x-api-key":"other"}})",
         {"x-api-key: sk-1", "anthropic-version: 2023-06-01", "Content-Type: application/json"}},
        {R"({"headers":"anthropic-beta: a"})", {"x-api-key: sk-1", "anthropic-version: 2023-06-01", "Content-Type: application/json"}},
    };
    for (const auto& c : cases) {
        JsonPtr request = parse(c.request);
        EXPECT_EQ(lines_of(with_anthropic_headers(header_list_for("sk-1", true), anthropic_headers_of(request.get()))),
                  c.expected)
            << c.request;
    }
}

TEST(Routing, KeysWithLineBreaksOrNulAreRefused) {
    struct {
        const char* request;
        bool refused;
    } cases[] = {
        {R"({"provider":"openai","token":"sk-1\r\nX-Injected: 1"})", true},
        {R"({"provider":"openai","token":"sk-1\nX-Injected: 1"})", true},
        {R"({"provider":"anthropic","token":"sk-1\r"})", true},
        {R"({"provider":"openai","token":"sk-1\u0000X-Injected"})", true},
        {R"({"provider":"riradud","token":"\n"})", true},
        {R"({"provider":"openai","token":"sk-1 \t\u00e9"})", false},
        {R"({"provider":"openai","token":""})", false},
        {R"({"provider":"openai","token":["\n"]})", false},
    };
    for (const auto& c : cases) {
        JsonPtr request = parse(c.request);
        route_plan plan = plan_route(request.get());
        EXPECT_EQ(plan.api_key_refused, c.refused) << c.request;
        if (c.refused) {
            EXPECT_EQ(plan.api_key, nullptr) << c.request;
        }
    }
}

}  // namespace
