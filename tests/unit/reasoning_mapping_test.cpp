// The effort words and the token budgets, both ways.
#include "dialect/reasoning_mapping.h"

#include <gtest/gtest.h>

namespace {

TEST(ReasoningMapping, EffortToBudgetAndBack) {
    struct {
        const char* effort;
        int64_t budget;
    } cases[] = {{"minimal", 1024}, {"low", 2048}, {"medium", 8192}, {"high", 24576}, {"unheard-of", 8192}};
    for (const auto& c : cases) {
        EXPECT_EQ(dialect::reasoning_budget_for(c.effort), c.budget) << c.effort;
        if (std::string_view(c.effort) != "unheard-of") {
            EXPECT_STREQ(dialect::reasoning_effort_for(c.budget), c.effort) << c.budget;
        }
    }
    struct {
        int64_t budget;
        const char* effort;
    } edges[] = {{0, "minimal"},     {1024, "minimal"}, {1025, "low"},   {4096, "low"},
                 {4097, "medium"},   {16384, "medium"}, {16385, "high"}, {1000000, "high"}};
    for (const auto& e : edges) EXPECT_STREQ(dialect::reasoning_effort_for(e.budget), e.effort) << e.budget;
}

}  // namespace
