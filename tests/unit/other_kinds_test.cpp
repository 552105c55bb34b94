// The opt-in request kinds' pure parts: which rows answer them where, the
// bodies they send, and what is read of the answers.
#include "base/json_parse.h"
#include "base/owned_memory.h"
#include "provider/catalogue.h"
#include "provider/other_kinds.h"
#include "answer/other_kind_answer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(OtherKinds, EndpointsOfTheRows) {
    struct {
        const char* row;
        const char* embeddings;  // null: none
        token_counter counter;
        const char* count_url;
    } cases[] = {
        {"openai", "https://api.openai.com/v1/embeddings", token_counter::estimate, nullptr},
        {"gemini", "https://generativelanguage.googleapis.com/v1beta/openai/embeddings", token_counter::estimate,
         nullptr},
        {"openrouter", "https://openrouter.ai/api/v1/embeddings", token_counter::estimate, nullptr},
        {"llamacpp", "http://127.0.0.1:8080/v1/embeddings", token_counter::llamacpp, "http://127.0.0.1:8080/tokenize"},
        {"vllm", "http://127.0.0.1:8000/v1/embeddings", token_counter::vllm, "http://127.0.0.1:8000/tokenize"},
        {"anthropic", nullptr, token_counter::anthropic, "https://api.anthropic.com/v1/messages/count_tokens"},
        {"groq", nullptr, token_counter::estimate, nullptr},
        {"mlx", nullptr, token_counter::estimate, nullptr},
        {"vaska", nullptr, token_counter::estimate, nullptr},
        {"riradud", nullptr, token_counter::estimate, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        const provider_entry* row = provider_lookup(c.row);
        ASSERT_NE(row, nullptr);
        const char* url = embeddings_url_of(row);
        EXPECT_STREQ(url, c.embeddings);
        EXPECT_EQ(token_counter_of(row), c.counter);
        EXPECT_STREQ(count_tokens_url_of(row), c.count_url);
    }
    EXPECT_EQ(rows_with_embeddings().find("anthropic"), std::string::npos);
    EXPECT_TRUE(rows_with_embeddings().ends_with(" and textgenwebui"));
}

TEST(OtherKinds, EmbeddingsBodyIsTheRequestLessTheDaemonsMembers) {
    struct {
        const char* request;
        const char* body;  // "": not an object
    } cases[] = {
        {R"({"kind":"embeddings","provider":"openai","model":"m","input":"x","token":"sk"})",
         R"({"model":"m","input":"x"})"},
        {R"( { "input" : [ [1, 2] ,[3]] , "kind":"embeddings", "dimensions":8 } )",
         R"({"input" : [ [1, 2] ,[3]],"dimensions":8})"},
        {R"({"kind":"embeddings"})", "{}"},
        {R"({"kind":"embeddings","input":["a")", ""},
    };
    for (const auto& c : cases) {
        std::string text = c.request;
        const size_t len = embeddings_body_in_place(text.data(), text.size());
        EXPECT_EQ(len == 0 ? std::string() : std::string(text.c_str()), c.body) << c.request;
        if (len != 0) {
            EXPECT_EQ(strlen(text.c_str()), len);
        }
    }
}

TEST(OtherKinds, CountTokensTextsAndBodies) {
    JsonPtr request(parse_json_text(
        R"({"kind":"count_tokens","format":"anthropic","provider":"vllm","token":"t","model":"",)"
        R"("system":[{"type":"text","text":"Sys"}],"messages":[{"role":"user","content":"Hi"},)"
        R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"f","input":{"a":1}}]},)"
        R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"42"}]},)"
        R"({"type":"image","source":{}}]}],"tools":[{"name":"f","input_schema":{}}]})",
        0));
    ASSERT_NE(request, nullptr);
    const std::string text = count_tokens_text(request.get());
    EXPECT_EQ(text, "Sys\nHi\n{\"a\":1}\n42\n{\"name\":\"f\",\"input_schema\":{}}");
    EXPECT_EQ(estimate_tokens(text.size()), (text.size() + 3) / 4);
    EXPECT_EQ(estimate_tokens(0), 0u);

    const provider_entry* vllm = provider_lookup("vllm");
    MallocPtr<char> body(count_tokens_body(request.get(), vllm, token_counter::vllm, text));
    EXPECT_STREQ(body.get(),
                 R"({"model":"default","messages":[{"role":"system","content":"Sys"},{"role":"user","content":"Hi"},)"
                 R"({"role":"assistant","content":"{\"a\":1}"},{"role":"user","content":"42"}]})");
    body.reset(count_tokens_body(request.get(), provider_lookup("anthropic"), token_counter::anthropic, text));
    JsonPtr sent(parse_json_text(body.get(), strlen(body.get())));
    for (const char* ours : {"kind", "format", "provider", "token"})
        EXPECT_FALSE(json_object_object_get_ex(sent.get(), ours, nullptr)) << ours;
    EXPECT_STREQ(json_object_get_string(json_object_object_get(sent.get(), "model")), "claude-opus-4-5-20251101");
}

TEST(OtherKinds, WhatIsReadOfTheAnswers) {
    auto facts = read_embeddings_answer(
        R"({"object":"list","data":[{"embedding":"AAAA"},{"embedding":[1,2]}],"usage":{"prompt_tokens":12}})", true);
    ASSERT_TRUE(facts);
    EXPECT_TRUE(facts->has_data);
    EXPECT_EQ(facts->vectors, 2u);
    EXPECT_EQ(facts->prompt_tokens, 12);
    EXPECT_TRUE(facts->error.empty());

    facts = read_embeddings_answer(R"({"error":{"message":"no"}})", false);
    ASSERT_TRUE(facts);
    EXPECT_FALSE(facts->has_data);
    EXPECT_EQ(facts->error, R"({"message":"no"})");
    EXPECT_FALSE(read_embeddings_answer(R"({"data":[[0.1,0.2)", false)) << "a cut answer";

    EXPECT_EQ(counted_tokens(R"({"input_tokens":5})"), 5);
    EXPECT_EQ(counted_tokens(R"({"count":3,"max_model_len":8,"tokens":[1,2,3]})"), 3);
    EXPECT_EQ(counted_tokens(R"({"tokens":[7,8]})"), 2);
    EXPECT_EQ(counted_tokens(R"({"input_tokens":-1})"), std::nullopt);
    EXPECT_EQ(counted_tokens("Not Found"), std::nullopt);

    EXPECT_EQ(other_kind_error(429, "Provider error: slow", 7),
              R"({"error":"Provider error: slow","status_code":429,"divavo":{"status_code":429,"retry_after":7}})");
    EXPECT_EQ(input_tokens_reply(9, true), R"({"input_tokens":9,"divavo":{"estimate":true}})");
}

}  // namespace
