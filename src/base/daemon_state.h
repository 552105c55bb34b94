// Process-wide state of the daemon and the start-up report helpers.
// Set during start-up; every subsystem reads it from the one event-loop thread.
#pragma once

#include <cstdint>

extern int debug_mode;                        // --debug: per-request diagnostics on stderr
extern int log_mode;                          // --log: one journal line per chat on stderr
extern int epoll_fd;

// Either flag keeps the daemon attached to its terminal.
inline bool foreground_mode() { return debug_mode || log_mode; }

// perror(tag) in the foreground, syslog(priority, "tag: strerror") when detached.
void report_errno(const char* tag, int priority);

// A fixed start-up message: "Error: <text>\n" on stderr in the foreground,
// "<text>" at the given priority when detached.
void report_error_text(int priority, const char* text);

// CLOCK_MONOTONIC in whole milliseconds (a vDSO read, no system call).
int64_t monotonic_ms();
