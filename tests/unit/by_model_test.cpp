// The usage by model: its ring of (provider, model, day) slots on an
// in-memory image, the price table, the budget's rule and running total, and
// the token classes taken from the providers' counts.
#include "base/json_parse.h"
#include "base/owned_memory.h"
#include "provider/catalogue.h"
#include "answer/usage_classes.h"
#include "usage/budget.h"
#include "usage/by_model_layout.h"
#include "usage/by_model_table.h"
#include "usage/price_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace by_model_layout;

uint64_t load64(const unsigned char* p) {
    uint64_t v;
    memcpy(&v, p, 8);  // the test host is little-endian like the file
    return v;
}
void store64(unsigned char* p, uint64_t v) { memcpy(p, &v, 8); }
uint32_t load32(const unsigned char* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

struct image_fixture {
    std::vector<unsigned char> bytes = std::vector<unsigned char>(k_file_size, 0);
    by_model_index index;
    image_fixture() {
        by_model_prepare(bytes.data());
        index.rebuild(bytes.data());
    }
    uint32_t add(const char* provider, const char* model, uint32_t day, const by_model_counts& counts = {},
                 bool* dropped = nullptr) {
        bool created = false, was_dropped = false;
        const uint32_t slot = by_model_record(bytes.data(), index, {provider, model, day}, counts, &created, &was_dropped);
        if (dropped) *dropped = was_dropped;
        return slot;
    }
    const unsigned char* slot(uint32_t i) const { return bytes.data() + k_header_size + k_slot_size * i; }
    uint64_t first() const { return load64(bytes.data() + k_first_at); }
    uint64_t next() const { return load64(bytes.data() + k_next_at); }
};

TEST(ByModelTable, ChatsOfOneKeyShareASlotAndEveryClassIsSummed) {
    image_fixture f;
    const uint32_t a = f.add("anthropic", "claude-opus-4-5", 20270103, {false, 10, 20, 300, 40, 5, 120});
    const uint32_t b = f.add("anthropic", "claude-opus-4-5", 20270103, {true, 1, 2, 3, 4, 0, 80});
    EXPECT_EQ(a, b);
    const unsigned char* s = f.slot(a);
    EXPECT_EQ(load32(s + k_day_at), 20270103u);
    EXPECT_STREQ(reinterpret_cast<const char*>(s + k_provider_at), "anthropic");
    EXPECT_STREQ(reinterpret_cast<const char*>(s + k_model_at), "claude-opus-4-5");
    const std::vector<std::pair<size_t, uint64_t>> expected = {
        {k_requests_at, 2},    {k_errors_at, 1},      {k_input_at, 11},          {k_output_at, 22},
        {k_cache_read_at, 303}, {k_cache_write_at, 44}, {k_reasoning_at, 5},      {k_latency_total_at, 200},
        {k_latency_max_at, 120}};
    for (const auto& [at, value] : expected) EXPECT_EQ(load64(s + at), value) << "field at " << at;

    // Another day, model or provider is another slot; a new index built
    // from the image finds each of them again.
    const uint32_t other_day = f.add("anthropic", "claude-opus-4-5", 20270104);
    const uint32_t other_model = f.add("anthropic", "claude-haiku-4-5", 20270103);
    const uint32_t other_provider = f.add("openai", "claude-opus-4-5", 20270103);
    EXPECT_EQ(std::vector<uint32_t>({a, other_day, other_model, other_provider}), std::vector<uint32_t>({0, 1, 2, 3}));
    EXPECT_EQ(f.next(), 4u);
    by_model_index fresh;
    fresh.rebuild(f.bytes.data());
    const by_model_key key{"anthropic", "claude-haiku-4-5", 20270103};
    EXPECT_EQ(fresh.find(f.bytes.data(), key, by_model_hash(key)), 2);
}

TEST(ByModelTable, LongNamesAreCutAndStillMatchTheirSlot) {
    image_fixture f;
    const std::string model(100, 'm');
    const uint32_t a = f.add("a-provider-name-too-long", model.c_str(), 20270103);
    EXPECT_EQ(f.add("a-provider-name-too-long", model.c_str(), 20270103), a);
    EXPECT_EQ(strnlen(reinterpret_cast<const char*>(f.slot(a) + k_model_at), 64), k_model_max);
    EXPECT_EQ(strnlen(reinterpret_cast<const char*>(f.slot(a) + k_provider_at), 16), k_provider_max);
    EXPECT_EQ(load64(f.slot(a) + k_requests_at), 2u);
}

TEST(ByModelTable, AFullRingDropsItsOldestDayWhole) {
    image_fixture f;
    // Three slots of the first day, then the rest of the ring one day later.
    for (const char* model : {"a", "b", "c"}) f.add("p", model, 20260101);
    for (uint32_t i = 3; i < k_slots; ++i) f.add("p", std::to_string(i).c_str(), 20260102);
    ASSERT_EQ(f.next() - f.first(), k_slots);
    bool dropped = false;
    const uint32_t slot = f.add("p", "new", 20260103, {false, 7, 0, 0, 0, 0, 0}, &dropped);
    EXPECT_TRUE(dropped);
    EXPECT_EQ(f.first(), 3u) << "the whole first day goes, and only it";
    EXPECT_EQ(slot, 0u);
    EXPECT_EQ(load64(f.slot(0) + k_input_at), 7u);
    EXPECT_EQ(load64(f.slot(0) + k_requests_at), 1u) << "the reused slot starts from zero";
    // The next two new keys take the freed slots without dropping more.
    f.add("p", "new2", 20260103, {}, &dropped);
    EXPECT_FALSE(dropped);
    // A key of the second day is still found where it was.
    const by_model_key kept{"p", "5", 20260102};
    EXPECT_EQ(f.index.find(f.bytes.data(), kept, by_model_hash(kept)), 5);
}

TEST(ByModelTable, AnImageThatIsNoSoundRingStartsEmpty) {
    struct damage {
        const char* what;
        void (*apply)(unsigned char* image);
    };
    const damage cases[] = {
        {"zeros", [](unsigned char* image) { memset(image, 0, k_header_size); }},
        {"another version", [](unsigned char* image) { image[4] = 2; }},
        {"another slot count", [](unsigned char* image) { image[k_slot_count_at] = 1; }},
        {"next before first", [](unsigned char* image) { store64(image + k_first_at, 5); }},
        {"more slots in use than there are",
         [](unsigned char* image) { store64(image + k_next_at, uint64_t{k_slots} + 1); }},
    };
    for (const damage& d : cases) {
        image_fixture f;
        f.add("p", "m", 20270103);
        f.add("p", "n", 20270103);
        d.apply(f.bytes.data());
        by_model_prepare(f.bytes.data());
        EXPECT_EQ(load64(f.bytes.data() + k_magic_at), k_magic) << d.what;
        EXPECT_EQ(f.next() - f.first(), 0u) << d.what;
    }
    image_fixture kept;
    kept.add("p", "m", 20270103);
    by_model_prepare(kept.bytes.data());
    EXPECT_EQ(kept.next(), 1u) << "a sound ring is used as it is";
}

TEST(PriceTable, RowsAddOverrideAndDatedSnapshotsTakeTheirFamilysPrice) {
    price_table prices;
    std::string error;
    ASSERT_TRUE(prices.add_text(R"({"_about": "notes", "anthropic": {"_source": "x",
        "claude-opus-4-5": {"input": 5, "output": 25, "cache_read": 0.5, "cache_write": 6.25, "read": "2027-01-03"},
        "claude-haiku-4-5": {"input": 1, "output": 5}}})",
                                "package", &error))
        << error;
    ASSERT_TRUE(prices.add_text(R"({"anthropic": {"claude-haiku-4-5": {"input": 2, "output": 6}},
                                    "openai": {"gpt-x": {"input": 1.5, "output": 3}}})",
                                "user", &error))
        << error;
    const model_price* opus = prices.find("anthropic", "claude-opus-4-5-20251101");
    ASSERT_NE(opus, nullptr);
    EXPECT_EQ(opus->read, "2027-01-03");
    EXPECT_DOUBLE_EQ(cost_usd(*opus, {1000000, 1000000, 1000000, 1000000}), 5 + 25 + 0.5 + 6.25);
    const model_price* haiku = prices.find("anthropic", "claude-haiku-4-5");
    ASSERT_NE(haiku, nullptr);
    EXPECT_DOUBLE_EQ(haiku->input, 2) << "the user's row overrides the package's";
    EXPECT_DOUBLE_EQ(haiku->cache_read, 2) << "no cache price: cache tokens cost as input";
    EXPECT_NE(prices.find("openai", "gpt-x-2025-08-07"), nullptr);
    EXPECT_EQ(prices.find("openai", "claude-opus-4-5"), nullptr) << "prices are per provider";
    EXPECT_EQ(prices.find("anthropic", "claude-opus-4-5-preview"), nullptr);

    for (const char* bad : {"[]", "{\"p\": 3}", "{\"p\": {\"m\": {\"input\": 1}}}",
                            "{\"p\": {\"m\": {\"input\": -1, \"output\": 1}}}", "{\"p\": {\"m\": {\"input\": \"1\", \"output\": 1}}}", "{"}) {
        price_table t;
        EXPECT_FALSE(t.add_text(bad, "f", &error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

TEST(Budget, RuleIsReadStrictly) {
    const struct {
        const char* text;
        bool ok;
        double limit;
        bool monthly;
    } cases[] = {
        {"5/day", true, 5, false},     {"50/month", true, 50, true}, {"0.25/day", true, 0.25, false},
        {"0/day", false, 0, false},    {"-5/day", false, 0, false},  {"5", false, 0, false},
        {"5/week", false, 0, false},   {"$5/day", false, 0, false},  {"/day", false, 0, false},
        {"5/day ", false, 0, false},   {"1e3/day", false, 0, false}, {"", false, 0, false},
    };
    for (const auto& c : cases) {
        budget_rule rule;
        EXPECT_EQ(budget_parse(c.text, &rule), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_DOUBLE_EQ(rule.limit_usd, c.limit) << c.text;
        EXPECT_EQ(rule.monthly, c.monthly) << c.text;
    }
}

TEST(Budget, RunningTotalRefusesAtTheLimitAndStartsAfreshEachPeriod) {
    budget_rule rule;
    ASSERT_TRUE(budget_parse("1/day", &rule));
    budget_set_rule(rule);
    std::string text;
    budget_add_cost(20270103, 0.6);
    EXPECT_FALSE(budget_reached(20270103, &text));
    budget_add_cost(20270103, 0.4);
    EXPECT_TRUE(budget_reached(20270103, &text));
    EXPECT_EQ(text.rfind("divavo budget reached: ", 0), 0u) << text;
    budget_add_cost(20270102, 5);  // a clock set back does not touch today's total
    EXPECT_DOUBLE_EQ(budget_spent(20270103), 1.0);
    EXPECT_FALSE(budget_reached(20270104, &text)) << "a new day starts at zero";
    budget_add_cost(20270104, 0.1);
    EXPECT_DOUBLE_EQ(budget_spent(20270104), 0.1);

    ASSERT_TRUE(budget_parse("2/month", &rule));
    budget_set_rule(rule);
    budget_add_cost(20270103, 1.5);
    budget_add_cost(20270131, 0.5);
    EXPECT_TRUE(budget_reached(20270115, &text)) << "one month, whatever the day";
    EXPECT_FALSE(budget_reached(20270201, &text));
    budget_set_rule({});
    EXPECT_FALSE(budget_reached(20270103, &text)) << "no rule, no refusal";
}

TEST(UsageClasses, InputCountsOnlyWhatTheCacheDidNotServe) {
    // OpenAI: prompt_tokens holds the cached ones.
    full_usage openai;
    openai.token_in = 1000;
    openai.token_out = 300;
    openai.token_cached = 800;
    openai.token_reasoning = 120;
    const chat_tokens a = chat_tokens_of(openai);
    EXPECT_EQ(a.input, 200u);
    EXPECT_EQ(a.cache_read, 800u);
    EXPECT_EQ(a.cache_write, 0u);
    EXPECT_EQ(a.output, 300u);
    EXPECT_EQ(a.reasoning, 120u);

    // Anthropic's own three input counts come back apart.
    const std::string text = R"({"usage": {"input_tokens": 12, "cache_read_input_tokens": 300,
        "cache_creation_input_tokens": 40, "output_tokens": 7}})";
    JsonPtr body(parse_json_bytes(text.data(), text.size()));
    ASSERT_NE(body, nullptr);
    const chat_tokens b = chat_tokens_of_body(provider_dialect::anthropic, body.get());
    EXPECT_EQ(b.input, 12u);
    EXPECT_EQ(b.cache_read, 300u);
    EXPECT_EQ(b.cache_write, 40u);
    EXPECT_EQ(b.output, 7u);

    // More cached than input leaves no input rather than a wrapped count.
    full_usage odd;
    odd.token_in = 5;
    odd.token_cached = 9;
    EXPECT_EQ(chat_tokens_of(odd).input, 0u);
}

}  // namespace
