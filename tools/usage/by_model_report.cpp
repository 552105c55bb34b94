#include "usage/by_model_report.h"

#include "keys/provider_names.h"
#include "owned_memory.h"

#include <json-c/json.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <tuple>

namespace usage_tool {
namespace {

uint64_t tokens_of(const model_day_row& r) { return r.input + r.output + r.cache_read + r.cache_write; }

void add_counts(model_day_row& into, const model_day_row& r) {
  into.requests += r.requests;
  into.errors += r.errors;
  into.input += r.input;
  into.output += r.output;
  into.cache_read += r.cache_read;
  into.cache_write += r.cache_write;
  into.reasoning += r.reasoning;
  into.latency_total_ms += r.latency_total_ms;
  into.latency_max_ms = std::max(into.latency_max_ms, r.latency_max_ms);
}

// Local servers and companion daemons, the known names without an API key:
// their chats cost nothing, whatever a price file says.
bool costs_nothing(const std::string& provider) {
  return divavo_keys::is_known_provider(provider) && divavo_keys::key_variable_for(provider) == nullptr;
}

const model_price* price_of(const model_day_row& r, const price_table& prices) {
  static const model_price k_free{};
  return costs_nothing(r.provider) ? &k_free : prices.find(r.provider, r.model);
}

// The row's cost, or nullopt when it has tokens and no price.
std::optional<double> row_cost(const model_day_row& r, const price_table& prices) {
  const model_price* price = price_of(r, prices);
  if (price == nullptr) return tokens_of(r) == 0 ? std::optional<double>(0) : std::nullopt;
  return cost_usd(*price, {r.input, r.output, r.cache_read, r.cache_write});
}

void add_row(usage_group& g, const model_day_row& r, const price_table& prices) {
  add_counts(g.totals, r);
  if (auto cost = row_cost(r, prices)) {
    g.cost_usd += *cost;
    if (price_of(r, prices) != nullptr) g.any_priced = true;
  } else {
    g.all_priced = false;
  }
}

// A damaged file could hold control bytes in a name; keep the table on its lines.
std::string printable(const std::string& name) {
  std::string out = name;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

std::string money(double usd) {
  char text[32];
  snprintf(text, sizeof text, "$%.4f", usd);
  return text;
}

std::string cost_cell(const usage_group& g) {
  if (!g.any_priced && !g.all_priced) return "no price";
  return money(g.cost_usd) + (g.all_priced ? "" : "*");
}

uint64_t avg_ms(const model_day_row& r) { return r.requests == 0 ? 0 : r.latency_total_ms / r.requests; }

}  // namespace

std::vector<usage_group> group_usage(const std::vector<model_day_row>& rows, group_by by, uint32_t since_day,
                                     const price_table& prices) {
  std::map<std::tuple<std::string, std::string, uint32_t>, usage_group> groups;
  for (const model_day_row& r : rows) {
    if (r.day < since_day) continue;
    std::tuple<std::string, std::string, uint32_t> key;
    switch (by) {
      case group_by::provider: key = {r.provider, "", 0}; break;
      case group_by::model: key = {r.provider, r.model, 0}; break;
      case group_by::day: key = {"", "", r.day}; break;
    }
    usage_group& g = groups[key];
    g.provider = std::get<0>(key);
    g.model = std::get<1>(key);
    g.day = std::get<2>(key);
    add_row(g, r, prices);
  }
  std::vector<usage_group> out;
  out.reserve(groups.size());
  for (auto& [key, g] : groups) out.push_back(std::move(g));
  return out;
}

usage_group total_of(const std::vector<usage_group>& groups) {
  usage_group total;
  for (const usage_group& g : groups) {
    add_counts(total.totals, g.totals);
    total.cost_usd += g.cost_usd;
    total.all_priced = total.all_priced && g.all_priced;
    total.any_priced = total.any_priced || g.any_priced;
  }
  return total;
}

budget_view view_budget(const budget_rule& rule, const std::vector<model_day_row>& rows, uint32_t today,
                        const price_table& prices) {
  budget_view view;
  view.rule = rule;
  const uint32_t period = budget_period_of(rule, today);
  for (const model_day_row& r : rows)
    if (budget_period_of(rule, r.day) == period && price_of(r, prices) != nullptr)
      view.spent_usd += row_cost(r, prices).value_or(0);
  return view;
}

std::string format_groups_table(const std::vector<usage_group>& groups, group_by by,
                                const std::optional<budget_view>& budget) {
  std::string out;
  if (groups.empty()) {
    out = "No usage recorded in that time.\n";
  } else {
    std::vector<std::string> headers;
    if (by == group_by::day) headers.push_back("DAY");
    if (by != group_by::day) headers.push_back("PROVIDER");
    if (by == group_by::model) headers.push_back("MODEL");
    const size_t names = headers.size();
    for (const char* h : {"REQUESTS", "ERRORS", "INPUT", "OUTPUT", "CACHE_READ", "CACHE_WRITE", "REASONING", "AVG_MS",
                          "COST"})
      headers.push_back(h);
    std::vector<std::vector<std::string>> lines{headers};
    auto line_of = [&](const usage_group& g, bool total) {
      std::vector<std::string> cells;
      if (total) {
        cells.push_back("TOTAL");
        for (size_t i = 1; i < names; ++i) cells.push_back("");
      } else {
        if (by == group_by::day) cells.push_back(day_text(g.day));
        if (by != group_by::day) cells.push_back(printable(g.provider));
        if (by == group_by::model) cells.push_back(printable(g.model));
      }
      const model_day_row& t = g.totals;
      for (uint64_t v : {t.requests, t.errors, t.input, t.output, t.cache_read, t.cache_write, t.reasoning, avg_ms(t)})
        cells.push_back(std::to_string(v));
      cells.push_back(cost_cell(g));
      return cells;
    };
    for (const usage_group& g : groups) lines.push_back(line_of(g, false));
    const usage_group total = total_of(groups);
    lines.push_back(line_of(total, true));
    std::vector<size_t> width(headers.size(), 0);
    for (const auto& l : lines)
      for (size_t c = 0; c < l.size(); ++c) width[c] = std::max(width[c], l[c].size());
    for (const auto& l : lines) {
      std::string text;
      for (size_t c = 0; c < l.size(); ++c) {
        // Names left-aligned, numbers right-aligned.
        if (c > 0) text += "  ";
        if (c < names) {
          text += l[c];
          if (c + 1 < l.size()) text.append(width[c] - l[c].size(), ' ');
        } else {
          text.append(width[c] - l[c].size(), ' ');
          text += l[c];
        }
      }
      out += text + '\n';
    }
    if (!total.all_priced) out += "* some models have no price: their tokens are not in the cost\n";
  }
  if (budget) {
    const double left = std::max(0.0, budget->rule.limit_usd - budget->spent_usd);
    out += "Budget: " + money(budget->rule.limit_usd) + " a " + (budget->rule.monthly ? "month" : "day") + ", " +
           money(budget->spent_usd) + " spent, " + money(left) + " left\n";
  }
  return out;
}

std::string format_groups_json(const std::vector<usage_group>& groups, group_by by, const std::string& path,
                               uint32_t since_day, const std::optional<budget_view>& budget) {
  JsonPtr doc(json_object_new_object());
  json_object_object_add(doc.get(), "file", json_object_new_string(path.c_str()));
  json_object_object_add(doc.get(), "by",
                         json_object_new_string(by == group_by::provider ? "provider"
                                                : by == group_by::model  ? "model"
                                                                         : "day"));
  json_object_object_add(doc.get(), "since",
                         since_day ? json_object_new_string(day_text(since_day).c_str()) : nullptr);
  auto object_of = [&](const usage_group& g, bool total) {
    JsonPtr entry(json_object_new_object());
    auto add = [&](const char* key, uint64_t value) {
      json_object_object_add(entry.get(), key, json_object_new_uint64(value));
    };
    if (!total && by != group_by::day) json_object_object_add(entry.get(), "provider", json_object_new_string(g.provider.c_str()));
    if (!total && by == group_by::model) json_object_object_add(entry.get(), "model", json_object_new_string(g.model.c_str()));
    if (!total && by == group_by::day) json_object_object_add(entry.get(), "day", json_object_new_string(day_text(g.day).c_str()));
    const model_day_row& t = g.totals;
    add("requests", t.requests);
    add("errors", t.errors);
    add("input_tokens", t.input);
    add("output_tokens", t.output);
    add("cache_read_tokens", t.cache_read);
    add("cache_write_tokens", t.cache_write);
    add("reasoning_tokens", t.reasoning);
    add("latency_avg_ms", avg_ms(t));
    add("latency_max_ms", t.latency_max_ms);
    add("latency_total_ms", t.latency_total_ms);
    // null: tokens without a price; "priced" false: the cost leaves some out.
    const bool known = g.any_priced || g.all_priced;
    json_object_object_add(entry.get(), "cost_usd", known ? json_object_new_double(g.cost_usd) : nullptr);
    json_object_object_add(entry.get(), "priced", json_object_new_boolean(g.all_priced));
    return entry;
  };
  JsonPtr list(json_object_new_array());
  for (const usage_group& g : groups) json_object_array_add(list.get(), object_of(g, false).release());
  json_object_object_add(doc.get(), "rows", list.release());
  json_object_object_add(doc.get(), "total", object_of(total_of(groups), true).release());
  if (budget) {
    JsonPtr b(json_object_new_object());
    json_object_object_add(b.get(), "limit_usd", json_object_new_double(budget->rule.limit_usd));
    json_object_object_add(b.get(), "period", json_object_new_string(budget->rule.monthly ? "month" : "day"));
    json_object_object_add(b.get(), "spent_usd", json_object_new_double(budget->spent_usd));
    json_object_object_add(b.get(), "left_usd",
                           json_object_new_double(std::max(0.0, budget->rule.limit_usd - budget->spent_usd)));
    json_object_object_add(doc.get(), "budget", b.release());
  }
  std::string out = json_object_to_json_string_ext(doc.get(), JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_SPACED |
                                                                  JSON_C_TO_STRING_NOSLASHESCAPE);
  out += '\n';
  return out;
}

std::string format_chart(const std::vector<model_day_row>& rows, uint32_t since_day, uint32_t today,
                         const price_table& prices, bool tokens, int columns, bool blocks) {
  if (!tokens) {
    bool priced = false;
    for (const model_day_row& r : rows)
      if (r.day >= since_day && r.day <= today && price_of(r, prices) != nullptr && !costs_nothing(r.provider))
        priced = true;
    tokens = !priced;
  }
  std::map<std::string, std::map<uint32_t, double>> value;  // provider -> day -> cost or tokens
  std::map<std::string, std::map<uint32_t, bool>> unpriced;  // tokens the cost leaves out
  for (const model_day_row& r : rows) {
    if (r.day < since_day || r.day > today) continue;
    const std::optional<double> cost = row_cost(r, prices);
    value[r.provider][r.day] += tokens ? static_cast<double>(tokens_of(r)) : cost.value_or(0);
    if (!tokens && !cost) unpriced[r.provider][r.day] = true;
  }
  std::vector<uint32_t> days;
  for (uint32_t d = since_day; d <= today && days.size() < 3660; d = day_before(d, -1)) days.push_back(d);

  std::string out = std::string("Daily ") + (tokens ? "tokens" : "cost") + " per provider, " + day_text(since_day) +
                    " to " + day_text(today) + "\n";
  if (value.empty()) return out + "No usage recorded in that time.\n";
  double top = 0;
  for (const auto& [provider, by_day] : value)
    for (const auto& [day, v] : by_day) top = std::max(top, v);
  auto label = [&](double v, bool left_out = false) {
    if (!tokens && left_out) return v > 0 ? money(v) + "*" : std::string("no price");
    if (!tokens) return money(v);
    char text[32];
    snprintf(text, sizeof text, "%.0f", v);
    return std::string(text);
  };
  size_t label_width = 0;
  for (const auto& [provider, by_day] : value)
    for (const auto& [day, v] : by_day) label_width = std::max(label_width, label(v, unpriced[provider][day]).size());
  // "  YYYY-MM-DD " then the bar, then " " and the figure.
  const int bar_room = std::max(10, columns - 2 - 10 - 1 - 1 - static_cast<int>(label_width));
  for (const auto& [provider, by_day] : value) {
    out += printable(provider) + '\n';
    for (uint32_t day : days) {
      auto it = by_day.find(day);
      const double v = it == by_day.end() ? 0 : it->second;
      out += "  " + day_text(day) + ' ';
      const double eighths = top > 0 ? v / top * bar_room * 8 : 0;
      const int whole = static_cast<int>(eighths / 8);
      const int part = static_cast<int>(std::lround(eighths)) - whole * 8;
      std::string bar;
      if (blocks) {
        static const char* const k_parts[] = {"", "▏", "▎", "▍", "▌", "▋", "▊", "▉"};
        for (int i = 0; i < whole; ++i) bar += "█";
        if (part > 0 && part < 8) bar += k_parts[part];
        else if (part == 8) bar += "█";
      } else {
        bar.assign(static_cast<size_t>(whole + (part >= 4 ? 1 : 0)), '#');
      }
      const int shown = whole + (part > 0 && (blocks || part >= 4) ? 1 : 0);
      out += bar;
      out.append(static_cast<size_t>(std::max(0, bar_room - shown)), ' ');
      out += ' ' + label(v, unpriced[provider][day]) + '\n';
    }
  }
  if (!tokens && !unpriced.empty()) out += "* or \"no price\": tokens of models without a price are not in the cost\n";
  return out;
}

uint32_t parse_day(const std::string& text) {
  int y = 0, m = 0, d = 0;
  char tail = 0;
  if (text.size() != 10 || sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3) return 0;
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = m - 1;
  t.tm_mday = d;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  if (mktime(&t) == -1 || t.tm_year != y - 1900 || t.tm_mon != m - 1 || t.tm_mday != d) return 0;
  return static_cast<uint32_t>(y * 10000 + m * 100 + d);
}

std::string day_text(uint32_t day) {
  char text[16];
  snprintf(text, sizeof text, "%04u-%02u-%02u", day / 10000 % 10000, day / 100 % 100, day % 100);
  return text;
}

uint32_t day_before(uint32_t day, int days_back) {
  struct tm t {};
  t.tm_year = static_cast<int>(day / 10000) - 1900;
  t.tm_mon = static_cast<int>(day / 100 % 100) - 1;
  t.tm_mday = static_cast<int>(day % 100) - days_back;
  t.tm_hour = 12;  // noon: a change of summer time cannot move it to another day
  t.tm_isdst = -1;
  if (mktime(&t) == -1) return day;
  return static_cast<uint32_t>((t.tm_year + 1900) * 10000 + (t.tm_mon + 1) * 100 + t.tm_mday);
}

}  // namespace usage_tool
