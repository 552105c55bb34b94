// The spending cap (DIVAVO_BUDGET, "5/day" or "50/month", in US dollars):
// the period's cost as a running total, so that routing asks in O(1)
// whether a chat to a priced model may start. Fed by usage/by_model.cpp
// with each chat's cost; rebuilt at start from the by-model file.
#pragma once

#include <cstdint>
#include <string>

struct budget_rule {
    bool on = false;
    double limit_usd = 0;
    bool monthly = false;  // else daily
};

// Reads "<dollars>/day" or "<dollars>/month" (dollars a positive decimal);
// false for anything else.
bool budget_parse(const char* text, budget_rule* rule);

// The period a local day (YYYYMMDD) falls in: the day, or YYYYMM.
uint32_t budget_period_of(const budget_rule& rule, uint32_t day);

// Daemon-wide state: the rule read at start and the period's cost so far.
void budget_set_rule(const budget_rule& rule);
const budget_rule& budget_current_rule();
// A chat's cost on `day`; a cost of another period than the running one
// starts that period afresh (the running one has ended).
void budget_add_cost(uint32_t day, double cost_usd);
// The cost so far in the period that `day` falls in.
double budget_spent(uint32_t day);
// True when the rule is on and the period's cost has reached it; *text then
// holds the refusal ("divavo budget reached: ...").
bool budget_reached(uint32_t day, std::string* text);
