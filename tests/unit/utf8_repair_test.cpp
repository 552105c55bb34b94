// The UTF-8 repair every built text goes through: which bytes count as
// well-formed (checked against glibc's decoder at every boundary of the
// lead and second-byte ranges) and what stands in for the rest.
#include "base/utf8_repair.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <vector>

namespace {

const std::string k_fffd = "\xEF\xBF\xBD";

bool glibc_accepts(const std::string& text) {
    static iconv_t decoder = iconv_open("UTF-32LE", "UTF-8");
    iconv(decoder, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    std::vector<char> out(text.size() * 4 + 4);
    char* in = const_cast<char*>(text.data());
    size_t in_left = text.size();
    char* at = out.data();
    size_t out_left = out.size();
    return iconv(decoder, &in, &in_left, &at, &out_left) != static_cast<size_t>(-1);
}

TEST(Utf8Repair, AgreesWithGlibcOnEverySequenceBoundary) {
    ASSERT_TRUE(glibc_accepts("\xC3\xA9"));
    ASSERT_FALSE(glibc_accepts("\xED\xA0\x80")) << "this iconv lets surrogates through";
    const unsigned char tails[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
    std::vector<std::string> inputs;
    for (int lead = 0; lead < 256; ++lead) {
        for (int second = 0; second < 256; ++second) {
            inputs.push_back({static_cast<char>(lead), static_cast<char>(second)});
            if (lead < 0xE0) continue;
            for (unsigned char third : tails) {
                inputs.push_back({static_cast<char>(lead), static_cast<char>(second), static_cast<char>(third)});
                if (lead < 0xF0 || lead > 0xF5) continue;
                for (unsigned char fourth : tails)
                    inputs.push_back({static_cast<char>(lead), static_cast<char>(second), static_cast<char>(third),
                                      static_cast<char>(fourth)});
            }
        }
    }
    for (const std::string& input : inputs) {
        // Behind a run of ASCII too, so that the eight-byte steps meet it at each offset.
        for (size_t ascii : {0u, 7u, 9u}) {
            const std::string text = std::string(ascii, 'a') + input;
            const bool valid = utf8_valid_length(text) == text.size();
            ASSERT_EQ(valid, glibc_accepts(text)) << testing::PrintToString(text);
            std::string repaired = text;
            ASSERT_EQ(utf8_repair(repaired), !valid);
            ASSERT_TRUE(glibc_accepts(repaired)) << testing::PrintToString(text);
            if (valid) {
                ASSERT_EQ(repaired, text);
            }
        }
    }
}

TEST(Utf8Repair, OneReplacementForEachMaximalSubpart) {
    const std::string r = k_fffd;
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"plain ascii, longer than eight bytes", "plain ascii, longer than eight bytes"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\x80", r},
        {"\x80\x80", r + r},
        {"a\xC3", "a" + r},
        {"\xE2\x82z", r + "z"},
        {"\xF0\x9F\x98z", r + "z"},
        {"\xF0\x9F\x98\xE2\x82\xAC", r + "\xE2\x82\xAC"},
        {"\xC0\xAF", r + r},
        {"\xE0\x80\xAF", r + r + r},
        {"\xED\xA0\x80", r + r + r},
        {"\xED\x9F\xBF", "\xED\x9F\xBF"},
        {"\xF4\x90\x80\x80", r + r + r + r},
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"\xF5\x80", r + r},
        {"x\xFFy\xFEz", "x" + r + "y" + r + "z"},
        {std::string("a\0\x80", 3), std::string("a\0", 2) + r},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        EXPECT_EQ(utf8_repair(text), c.in != c.out) << testing::PrintToString(c.in);
        EXPECT_EQ(text, c.out) << testing::PrintToString(c.in);
        std::string scratch;
        EXPECT_EQ(utf8_valid_view(c.in, &scratch), c.out);
    }
}

}  // namespace
