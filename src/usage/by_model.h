// Usage by model and day: the file beside the ledger,
// $HOME/.vaska/usage-by-model.dat (layout in usage/by_model_layout.h),
// mapped like the ledger and written for every chat that reaches a provider;
// and what the chats cost, for the budget. Start-up opens it, the finished
// chats add to it, routing asks the budget, shutdown flushes and unmaps it.
#pragma once

#include "usage/usage.h"

#include <cstdint>
#include <string>

// One finished chat, as the completing road knows it.
struct by_model_chat {
    const char* provider = nullptr;  // the catalogue name
    const char* model = nullptr;     // the model asked for
    bool local = false;              // a local server or companion: costs nothing
    bool failed = false;             // no answer: counts as an error
    uint64_t input = 0;              // neither read from the cache nor written to it
    uint64_t output = 0;
    uint64_t cache_read = 0;
    uint64_t cache_write = 0;
    uint64_t reasoning = 0;
    uint64_t latency_ms = 0;
};

// Reads the price tables and DIVAVO_BUDGET (a malformed one is reported
// through `reports.warn` and leaves the budget off), then maps `file_path`
// in `dir_path` with the ledger's checks; on failure the file stays off and
// the budget counts from zero in memory.
// `costs_nothing` tells the local rows by name, whose slots the budget skips.
void by_model_init(const char* dir_path, const char* file_path, const usage_reports& reports,
                   bool (*costs_nothing)(const char* provider_name));
void by_model_add(const by_model_chat& chat);
void by_model_close();

// True when a chat to this model may not start: the budget is on, the model
// is priced and not local, and the period's cost has reached the budget.
// *text then holds the refusal.
bool by_model_budget_refuses(const char* provider, const char* model, bool local, std::string* text);

// The ledger's directory watch passes on what happens to this file's name.
bool by_model_is_on();
const char* by_model_file_name();
void by_model_on_path_changed();
void by_model_on_modified();

// The local date (YYYYMMDD) now; a system call only when the day changes.
uint32_t local_day_now();
