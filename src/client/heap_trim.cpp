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

}  // namespace

void heap_tune() {
    // Both thresholds above the largest request and reply (10 and 64 MiB
    // bounds, but held in a few buffers each): large blocks come from the heap.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

void heap_trim_client_opened(heap_trim_state& heap) {
    ++heap.live_clients;
    ++heap.opened_since_trim;
    if (heap.live_clients > heap.peak_since_trim) heap.peak_since_trim = heap.live_clients;
    heap.trim_armed = false;
}

void heap_trim_client_closed(heap_trim_state& heap, uint64_t bytes_held) {
    if (bytes_held >= k_large_client_bytes) heap.large_since_trim = true;
    if (heap.live_clients > 0) --heap.live_clients;
    if (heap.live_clients > 0) return;
    if (heap.peak_since_trim < k_burst_clients && heap.opened_since_trim < k_clients_between_trims &&
        !heap.large_since_trim)
        return;
    heap.trim_armed = true;
    heap.trim_due_ms = monotonic_ms() + k_idle_before_trim_ms;
}

bool heap_trim_pending(const heap_trim_state& heap) { return heap.trim_armed; }

int heap_trim_wait_timeout_ms(const heap_trim_state& heap, int64_t now_ms) {
    if (!heap.trim_armed) return -1;
    return heap.trim_due_ms <= now_ms ? 0 : static_cast<int>(heap.trim_due_ms - now_ms);
}

void heap_trim_if_due(heap_trim_state& heap, int64_t now_ms) {
    if (!heap.trim_armed || heap.trim_due_ms > now_ms) return;
    heap.trim_armed = false;
    malloc_trim(0);
    heap.peak_since_trim = 0;
    heap.opened_since_trim = 0;
    heap.large_since_trim = false;
}
