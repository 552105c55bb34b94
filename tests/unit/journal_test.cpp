// The journal's request identity, prompt joining and timestamp.
#include "journal/journal.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <string>

namespace {

TEST(RequestId, IsAVersion4UuidAndFreshEachTime) {
    const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        char* id = make_request_id();
        ASSERT_NE(id, nullptr);
        EXPECT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
        free(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Prompt, JoinsContributingTexts) {
    struct {
        const char* request;
        const char* prompt;  // null: no prompt member
    } cases[] = {
        {R"({"messages":[{"content":"a"},{"content":"b"}]})", "a\nb"},
        {R"({"messages":[{"content":"a"},{"role":"tool"}]})", "a\n"},
        {R"({"messages":[{"content":"a"},{"content":[{"type":"text","text":"x"}]},{"content":"c"}]})", "a\nc"},
        {R"({"messages":[7,{"content":"only"}]})", "only"},
        {R"({"messages":[]})", ""},
        {R"({})", nullptr},
        {R"({"messages":null})", nullptr},
        {R"({"messages":{"content":"a"}})", nullptr},
    };
    for (const auto& c : cases) {
        json_object* request = json_tokener_parse(c.request);
        char* prompt = join_prompt(request);
        if (c.prompt == nullptr) {
            EXPECT_EQ(prompt, nullptr) << c.request;
        } else {
            ASSERT_NE(prompt, nullptr) << c.request;
            EXPECT_STREQ(prompt, c.prompt) << c.request;
        }
        free(prompt);
        json_object_put(request);
    }
}

TEST(Timestamp, TruncatesMilliseconds) {
    char out[32];
    ASSERT_TRUE(format_timestamp(1765807200, 999500, out));  // 2025-12-15T14:00:00 UTC
    EXPECT_STREQ(out, "2025-12-15T14:00:00.999Z");
    EXPECT_EQ(strlen(out), 24u);
    ASSERT_TRUE(format_timestamp(0, 0, out));
    EXPECT_STREQ(out, "1970-01-01T00:00:00.000Z");
}

}  // namespace
