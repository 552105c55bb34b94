// The usage ledger: per-provider token and latency totals in the 2320-byte
// memory-mapped file $HOME/.vaska/usage.dat. Opened at start-up, added to by
// finished chats and relays, flushed and unmapped at shutdown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

inline constexpr size_t k_ledger_size = 2320;
inline constexpr size_t k_ledger_header_size = 16;
inline constexpr size_t k_ledger_record_size = 72;
inline constexpr uint32_t k_ledger_max_records = 32;
inline constexpr uint64_t k_ledger_magic = 0x000000025641534BULL;  // "KSAV" + version 2, little-endian

extern unsigned char* usage_map;  // the shared mapping, or null when the ledger is off

// Maps the ledger at `path` ($HOME/.vaska/usage.dat); on any failure the
// ledger stays off (usage_map null) and the daemon serves on.
void usage_init(const char* path);
void usage_add(const char* provider_name, uint64_t tokens_in, uint64_t tokens_out, uint64_t latency_ms);
void usage_close();

// Ledger arithmetic on a mapped 2320-byte image.
void ledger_prepare(unsigned char* ledger);
void ledger_add(unsigned char* ledger, const char* provider_name, uint64_t tokens_in, uint64_t tokens_out,
                uint64_t latency_ms);

// Whole milliseconds between two monotonic readings, truncated toward zero.
uint64_t latency_ms_between(const timespec& start, const timespec& end);
// The same from `start` to now.
uint64_t latency_ms_since(const timespec& start);
