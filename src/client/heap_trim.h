// The heap's policy: glibc's per-free trimming and its mmap of large blocks
// are turned off, so a large request reuses heap pages instead of faulting
// them in again; the heap is trimmed instead when the last client leaves
// after a burst. Called at start-up and by accept and the teardown.
#pragma once

// Sets malloc's trim and mmap thresholds; once, at start-up.
void heap_tune();
void heap_trim_client_opened();
// Trims once the daemon has no client left, if enough happened since the last trim.
void heap_trim_client_closed();
