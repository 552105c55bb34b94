#include "client/heap_trim.h"

#include "base/daemon_state.h"

#include <malloc.h>

namespace {

// Past these the heap holds pages worth returning: a burst of many clients
// at once, or many clients one after another (each may have held a large
// request and reply).
constexpr int k_burst_clients = 64;
constexpr int k_clients_between_trims = 256;
// A client that held this much (a large answer, streamed or whole) leaves
// pages worth returning on its own.
constexpr uint64_t k_large_client_bytes = 1 << 20;
// How long the daemon stays without a client before the heap is trimmed.
constexpr int64_t k_idle_before_trim_ms = 1000;

int live_clients = 0;
int peak_since_trim = 0;
int opened_since_trim = 0;
bool large_since_trim = false;
bool trim_armed = false;
int64_t trim_due_ms = 0;

}  // namespace

void heap_tune() {
    // Both thresholds above the largest request and reply (10 and 64 MiB
    // bounds, but held in a few buffers each): large blocks come from the heap.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

void heap_trim_client_opened() {
    ++live_clients;
    ++opened_since_trim;
    if (live_clients > peak_since_trim) peak_since_trim = live_clients;
    trim_armed = false;
}

void heap_trim_client_closed(uint64_t bytes_held) {
    if (bytes_held >= k_large_client_bytes) large_since_trim = true;
    if (live_clients > 0) --live_clients;
    if (live_clients > 0) return;
    if (peak_since_trim < k_burst_clients && opened_since_trim < k_clients_between_trims && !large_since_trim) return;
    trim_armed = true;
    trim_due_ms = monotonic_ms() + k_idle_before_trim_ms;
}

bool heap_trim_pending() { return trim_armed; }

int heap_trim_wait_timeout_ms(int64_t now_ms) {
    if (!trim_armed) return -1;
    return trim_due_ms <= now_ms ? 0 : static_cast<int>(trim_due_ms - now_ms);
}

void heap_trim_if_due(int64_t now_ms) {
    if (!trim_armed || trim_due_ms > now_ms) return;
    trim_armed = false;
    malloc_trim(0);
    peak_since_trim = 0;
    opened_since_trim = 0;
    large_since_trim = false;
}
