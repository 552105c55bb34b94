// The heap's policy: glibc's per-free trimming and its mmap of large blocks
// are turned off, so a large request reuses heap pages instead of faulting
// them in again; the heap is trimmed instead once the daemon has had no
// client for a second after a burst, or after any client that held a large
// request or answer. Trimming at every moment without a client would, under
// steady load, give pages back only to fault them in again with the next client. Called at start-up, by accept and the teardown,
// and by the event loop, whose wait timeout keeps the trim's deadline.
#pragma once

#include <cstdint>

// What the policy counts since the last trim (one in the loop's state).
struct heap_trim_state {
    int live_clients = 0;
    int peak_since_trim = 0;
    int opened_since_trim = 0;
    bool large_since_trim = false;
    bool trim_armed = false;
    int64_t trim_due_ms = 0;
};

// Sets malloc's trim and mmap thresholds; once, at start-up.
void heap_tune();
void heap_trim_client_opened(heap_trim_state& heap);
// With no client left after enough happened since the last trim, arms the
// trim for a second later (a client arriving disarms it again).
// `bytes_held`: the largest buffer the leaving client had (its request, the
// provider's answer or its reply frames).
void heap_trim_client_closed(heap_trim_state& heap, uint64_t bytes_held);

// The armed trim, for the loop's wait: pending at all, milliseconds until it
// is due (0 once due, -1 none), and the trim itself once due.
bool heap_trim_pending(const heap_trim_state& heap);
int heap_trim_wait_timeout_ms(const heap_trim_state& heap, int64_t now_ms);
void heap_trim_if_due(heap_trim_state& heap, int64_t now_ms);
