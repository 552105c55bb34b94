#include "budget.h"  // beside it: divavo-usage compiles this file too

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

budget_rule rule_in_force;
uint32_t running_period = 0;
double running_cost = 0;

}  // namespace

bool budget_parse(const char* text, budget_rule* rule) {
    if (text == nullptr) return false;
    const char* slash = strchr(text, '/');
    if (slash == nullptr || slash == text) return false;
    for (const char* p = text; p < slash; ++p)
        if (!(*p >= '0' && *p <= '9') && *p != '.') return false;
    char* end = nullptr;
    const double limit = strtod(text, &end);
    if (end != slash || !std::isfinite(limit) || limit <= 0) return false;
    const char* period = slash + 1;
    if (strcmp(period, "day") != 0 && strcmp(period, "month") != 0) return false;
    rule->on = true;
    rule->limit_usd = limit;
    rule->monthly = strcmp(period, "month") == 0;
    return true;
}

uint32_t budget_period_of(const budget_rule& rule, uint32_t day) { return rule.monthly ? day / 100 : day; }

void budget_set_rule(const budget_rule& rule) {
    rule_in_force = rule;
    running_period = 0;
    running_cost = 0;
}

const budget_rule& budget_current_rule() { return rule_in_force; }

void budget_add_cost(uint32_t day, double cost_usd) {
    const uint32_t period = budget_period_of(rule_in_force, day);
    if (period != running_period) {
        // A day earlier than the running one (the clock set back) is not
        // allowed to wipe the running period's cost.
        if (period < running_period) return;
        running_period = period;
        running_cost = 0;
    }
    running_cost += cost_usd;
}

double budget_spent(uint32_t day) {
    return budget_period_of(rule_in_force, day) == running_period ? running_cost : 0;
}

bool budget_reached(uint32_t day, std::string* text) {
    if (!rule_in_force.on) return false;
    const double spent = budget_spent(day);
    if (spent < rule_in_force.limit_usd) return false;
    // Cents for a budget of dollars; a smaller one shows its own digits.
    const int digits = rule_in_force.limit_usd >= 1 ? 2 : 4;
    char line[160];
    snprintf(line, sizeof line, "divavo budget reached: $%.*f spent of $%.*f this %s", digits, spent, digits,
             rule_in_force.limit_usd, rule_in_force.monthly ? "month" : "day");
    *text = line;
    return true;
}
