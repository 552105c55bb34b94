// How much a model may think, in the two ways formats ask for it: OpenAI's
// effort words and Anthropic's token budget. Every codec that meets one and
// must write the other maps it here, so the two directions stay one table.
#pragma once

#include <cstdint>
#include <string_view>

namespace dialect {

// "minimal" 1024, "low" 2048, "medium" 8192, "high" 24576 tokens; an effort
// this table does not know (a newer word) gets the medium budget.
int64_t reasoning_budget_for(std::string_view effort);

// At most 1024 tokens "minimal", at most 4096 "low", at most 16384
// "medium", more "high".
const char* reasoning_effort_for(int64_t budget_tokens);

}  // namespace dialect
