#include "dialect/reasoning_mapping.h"

namespace dialect {

namespace {

constexpr struct {
    std::string_view effort;
    int64_t budget_tokens;
} k_budgets[] = {
    {"minimal", 1024},
    {"low", 2048},
    {"medium", 8192},
    {"high", 24576},
};

constexpr int64_t k_medium_budget = 8192;

}  // namespace

int64_t reasoning_budget_for(std::string_view effort) {
    for (const auto& entry : k_budgets)
        if (entry.effort == effort) return entry.budget_tokens;
    return k_medium_budget;
}

const char* reasoning_effort_for(int64_t budget_tokens) {
    if (budget_tokens <= 1024) return "minimal";
    if (budget_tokens <= 4096) return "low";
    if (budget_tokens <= 16384) return "medium";
    return "high";
}

}  // namespace dialect
