// How much a model may think, in both of the forms providers take: an effort
// word (OpenAI's "minimal", "low", "medium", "high") or a token budget
// (Anthropic's thinking). Every codec that crosses between them calls these.
#pragma once

#include <cstdint>
#include <string_view>

namespace dialect {

// "minimal" 1024, "low" 2048, "medium" 8192, "high" 24576; an unknown word
// counts as "medium".
int64_t reasoning_budget_for(std::string_view effort);

// Up to 1024 "minimal", up to 4096 "low", up to 16384 "medium", else "high".
std::string_view reasoning_effort_for(int64_t budget_tokens);

}  // namespace dialect
