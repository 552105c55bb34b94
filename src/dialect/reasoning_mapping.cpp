#include "dialect/reasoning_mapping.h"

namespace dialect {

int64_t reasoning_budget_for(std::string_view effort) {
    if (effort == "minimal") return 1024;
    if (effort == "low") return 2048;
    if (effort == "high") return 24576;
    return 8192;
}

std::string_view reasoning_effort_for(int64_t budget_tokens) {
    if (budget_tokens <= 1024) return "minimal";
    if (budget_tokens <= 4096) return "low";
    if (budget_tokens <= 16384) return "medium";
    return "high";
}

}  // namespace dialect
