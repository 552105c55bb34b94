// The usage ledger: per-provider token and latency totals in the memory-mapped
// file $HOME/.vaska/usage.dat (layout in usage/ledger_layout.h). Start-up opens
// it, finished chats and relays add to it, shutdown flushes and unmaps it.
// It takes plain names and numbers and knows nothing of the callers.
#pragma once

#include <cstdint>
#include <ctime>

extern unsigned char* usage_map;  // the shared mapping, or null when the ledger is off

// How the ledger reports: `verbose` writes its diagnostics ("[DEBUG] ..." and
// perror texts) to standard error; `warn` receives the one-line text of a
// ledger refused as unsafe, for the caller to show wherever its warnings go.
struct usage_reports {
    bool verbose = false;
    void (*warn)(const char* text) = nullptr;
};

// Maps the ledger `file_path` ($HOME/.vaska/usage.dat) in the directory
// `dir_path` ($HOME/.vaska), creating the file if needed. The directory must
// be the user's own and closed to writes by others, the file a regular file of
// the user's closed to everyone else; on any failure the ledger stays off
// (usage_map null) and the daemon serves on.
void usage_init(const char* dir_path, const char* file_path, const usage_reports& reports);
void usage_add(const char* provider_name, uint64_t tokens_in, uint64_t tokens_out, uint64_t latency_ms);
void usage_close();
// The ledger file's descriptor, -1 when off. Detaching must keep it open: a
// file shortened under the daemon is extended again through it.
int usage_descriptor();

// Starts watching the ledger's directory, so that a file replaced at the path
// (renamed over, deleted, recreated) is followed and a shortened one extended
// again. Returns the descriptor to wait on for input, or -1 (ledger off, or no
// watch to be had: the ledger then keeps the file it has).
int usage_watch_start();
// The watch descriptor, -1 when there is none.
int usage_watch_descriptor();
// Called when the watch descriptor is readable.
void usage_on_directory_change();

// Ledger arithmetic on a mapped image of ledger_layout::k_file_size bytes.
void ledger_prepare(unsigned char* ledger);
void ledger_add(unsigned char* ledger, const char* provider_name, uint64_t tokens_in, uint64_t tokens_out,
                uint64_t latency_ms);

// Whole milliseconds between two monotonic readings, truncated toward zero.
uint64_t latency_ms_between(const timespec& start, const timespec& end);
// The same from `start` to now.
uint64_t latency_ms_since(const timespec& start);
