// Turns ledger rows into what divavo-usage prints: an aligned table for
// people and a JSON document for scripts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "usage/ledger_reader.h"

namespace usage_tool {

// Whole milliseconds, truncated; 0 for a row without requests.
[[nodiscard]] uint64_t latency_avg_ms(const usage_row& row);

// One header line and one line per row, columns right-aligned to the widest
// value; a single explanatory line when there are no rows.
[[nodiscard]] std::string format_usage_table(const std::vector<usage_row>& rows);

// {"ledger": path, "providers": [{"provider", "requests", "tokens_in",
// "tokens_out", "latency_avg_ms", "latency_min_ms", "latency_max_ms",
// "latency_last_ms", "latency_total_ms"}, ...]} followed by a newline.
[[nodiscard]] std::string format_usage_json(const std::vector<usage_row>& rows,
                                            const std::string& path);

}  // namespace usage_tool
