// The scanner that finds members and elements without parsing their values:
// what it finds in well-formed texts, and that a cut or malformed text is
// never taken for a whole one.
#include "base/json_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// "key=value" per member, or {"FAIL"} appended when the walk fails.
std::vector<std::string> members_of(std::string_view text) {
    std::vector<std::string> out;
    const bool whole = json_scan::for_each_member(text, [&](const json_scan::member& m) {
        out.push_back(std::string(m.key) + "=" + std::string(m.value));
        EXPECT_EQ(text.substr(m.begin, 1), "\"");
        EXPECT_EQ(text.substr(0, m.end).substr(m.end - m.value.size()), m.value);
        return true;
    });
    if (!whole) out.push_back("FAIL");
    return out;
}

TEST(JsonScan, MembersOfWholeObjects) {
    struct {
        const char* text;
        std::vector<std::string> members;
    } cases[] = {
        {"{}", {}},
        {" \n{ }\t", {}},
        {R"({"a":1})", {"a=1"}},
        {R"( { "a" : -1.5e-3 , "b":[1,{"c":"]}"}], "d":"x\"y", "e":null,"f":true} )",
         {"a=-1.5e-3", R"(b=[1,{"c":"]}"}])", R"(d="x\"y")", "e=null", "f=true"}},
        {R"({"a":"ends in a backslash\\","b":{}})", {R"(a="ends in a backslash\\")", "b={}"}},
        {R"({"k\"ey":"v"})", {R"(k\"ey="v")"}},
        {R"({"data":[{"s":"\"usage\":{"}],"usage":{"prompt_tokens":3}})",
         {R"(data=[{"s":"\"usage\":{"}])", R"(usage={"prompt_tokens":3})"}},
    };
    for (const auto& c : cases) EXPECT_EQ(members_of(c.text), c.members) << c.text;
}

// Long runs of numbers are looked at 16 bytes at a time: a bracket or a
// quote is found at every offset, and the bytes that look like a bracket to
// the first glance ('Y', '_', 'y', DEL) are passed over.
TEST(JsonScan, StructureAtEveryOffsetOfALongValue) {
    for (size_t pad = 0; pad < 40; ++pad) {
        const std::string value = "[" + std::string(pad, '1') + R"(,["]",{"k":"Y_y\x7f"}],)" + std::string(pad, '2') + "]";
        const std::string text = R"({"a":)" + value + R"(,"b":[)" + std::string(pad, '3') + "]}";
        EXPECT_EQ(members_of(text), (std::vector<std::string>{"a=" + value, "b=[" + std::string(pad, '3') + "]"}))
            << text;
        EXPECT_EQ(members_of(text.substr(0, text.size() - 2)).back(), "FAIL") << "cut: " << text;
    }
}

TEST(JsonScan, CutOrMalformedTextsFail) {
    const std::string deep = R"({"a":)" + std::string(300, '[') + std::string(300, ']') + "}";
    const char* cases[] = {
        "",           "{",           R"({"a")",        R"({"a":)",        R"({"a":1)",      R"({"a":1,})",
        R"({"a":"x)", R"({"a":[1,2)", R"({"a":[1}]})", R"({"a":{"b":1]})", R"({"a" 1})",     R"({a:1})",
        R"({"a":})",  R"({"a":1}x)",  R"({"a":1}{})",  R"({"a":1,,"b":2})", R"([1,2])",     R"("text")",
        R"({"a":"\"})", deep.c_str(),
    };
    for (const char* text : cases) {
        const std::vector<std::string> got = members_of(text);
        ASSERT_FALSE(got.empty()) << text;
        EXPECT_EQ(got.back(), "FAIL") << text;
    }
}

TEST(JsonScan, ElementsAndFoundMembers) {
    std::vector<std::string> elements;
    EXPECT_TRUE(json_scan::for_each_element(R"([1, "a,b" ,[2,[3]],{"x":[]}])", [&](std::string_view e) {
        elements.emplace_back(e);
        return true;
    }));
    EXPECT_EQ(elements, (std::vector<std::string>{"1", R"("a,b")", "[2,[3]]", R"({"x":[]})"}));
    EXPECT_TRUE(json_scan::for_each_element("[ ]", [](std::string_view) { return false; }));
    EXPECT_FALSE(json_scan::for_each_element("[1 2]", [](std::string_view) { return true; }));

    // The last of a repeated name, as json-c keeps it; none in a broken text.
    EXPECT_EQ(json_scan::find_member(R"({"kind":"a","x":{"kind":"b"},"kind":"c"})", "kind"), R"("c")");
    EXPECT_EQ(json_scan::find_member(R"({"x":{"kind":"b"}})", "kind"), "");
    EXPECT_EQ(json_scan::find_member(R"({"kind":"a","x":[)", "kind"), "");
    EXPECT_EQ(json_scan::find_member(R"({"\u006bind":"a"})", "kind"), "");
}

}  // namespace
