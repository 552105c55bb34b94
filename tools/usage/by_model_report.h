// Turns the usage by model into what divavo-usage prints: groups by
// provider, model or day with their cost, a JSON document for scripts, and
// a chart of daily cost (or tokens) per provider.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "budget.h"
#include "price_table.h"
#include "usage/by_model_reader.h"

namespace usage_tool {

enum class group_by { provider, model, day };

struct usage_group {
  std::string provider;  // set when grouped by provider or model
  std::string model;     // set when grouped by model
  uint32_t day = 0;      // set when grouped by day
  model_day_row totals;  // summed counts (its names and day unused)
  double cost_usd = 0;   // of the priced rows
  bool all_priced = true;  // false: some rows with tokens had no price
  bool any_priced = false;
};

// Sums the rows of `since_day` (YYYYMMDD) and later into groups, in order of
// provider, model or day.
[[nodiscard]] std::vector<usage_group> group_usage(const std::vector<model_day_row>& rows, group_by by,
                                                   uint32_t since_day, const price_table& prices);
[[nodiscard]] usage_group total_of(const std::vector<usage_group>& groups);

// The budget in force and what is left of it in the period `today` falls in.
struct budget_view {
  budget_rule rule;
  double spent_usd = 0;
};
[[nodiscard]] budget_view view_budget(const budget_rule& rule, const std::vector<model_day_row>& rows, uint32_t today,
                                      const price_table& prices);

[[nodiscard]] std::string format_groups_table(const std::vector<usage_group>& groups, group_by by,
                                              const std::optional<budget_view>& budget);
[[nodiscard]] std::string format_groups_json(const std::vector<usage_group>& groups, group_by by,
                                             const std::string& path, uint32_t since_day,
                                             const std::optional<budget_view>& budget);

// One bar per provider and day from `since_day` to `today`: cost when any
// row is priced (or `tokens`), else tokens. `columns` is the width to fill;
// `blocks` draws with Unicode blocks (a terminal), else with '#'.
[[nodiscard]] std::string format_chart(const std::vector<model_day_row>& rows, uint32_t since_day, uint32_t today,
                                       const price_table& prices, bool tokens, int columns, bool blocks);

// YYYYMMDD of "YYYY-MM-DD" (a real date), or 0.
[[nodiscard]] uint32_t parse_day(const std::string& text);
// "YYYY-MM-DD".
[[nodiscard]] std::string day_text(uint32_t day);
// The local day `days_back` days before `day`.
[[nodiscard]] uint32_t day_before(uint32_t day, int days_back);

}  // namespace usage_tool
