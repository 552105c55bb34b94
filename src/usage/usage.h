// The usage ledger: per-provider token and latency totals in the memory-mapped
// file $HOME/.vaska/usage.dat (layout in usage/ledger_layout.h). Start-up opens
// it, finished chats and relays add to it, shutdown flushes and unmaps it.
// It takes plain names and numbers and knows nothing of the callers.
#pragma once

#include <cstdint>
#include <ctime>

extern unsigned char* usage_map;  // the shared mapping, or null when the ledger is off

// Maps the ledger at `path` ($HOME/.vaska/usage.dat); on any failure the
// ledger stays off (usage_map null) and the daemon serves on. With `verbose`,
// failures and later repairs are reported on standard error.
void usage_init(const char* path, bool verbose);
void usage_add(const char* provider_name, uint64_t tokens_in, uint64_t tokens_out, uint64_t latency_ms);
void usage_close();
// The ledger file's descriptor, -1 when off. Detaching must keep it open:
// every write checks the file's size through it.
int usage_descriptor();

// Ledger arithmetic on a mapped image of ledger_layout::k_file_size bytes.
void ledger_prepare(unsigned char* ledger);
void ledger_add(unsigned char* ledger, const char* provider_name, uint64_t tokens_in, uint64_t tokens_out,
                uint64_t latency_ms);

// Whole milliseconds between two monotonic readings, truncated toward zero.
uint64_t latency_ms_between(const timespec& start, const timespec& end);
// The same from `start` to now.
uint64_t latency_ms_since(const timespec& start);
