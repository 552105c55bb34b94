/*
 * Holds the daemon's shared flags, which pick stderr or syslog for each error report.
 */
#include "base/daemon_state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <syslog.h>
#include <ctime>

int debug_mode = 0;
int log_mode = 0;
int epoll_fd = -1;

// Call it before anything else can overwrite errno.
void report_errno(const char* tag, int priority) {
    if (foreground_mode())
        perror(tag);
    else
        syslog(priority, "%s: %s", tag, strerror(errno));
}

void report_error_text(int priority, const char* text) {
    if (foreground_mode())
        fprintf(stderr, "Error: %s\n", text);
    else
        syslog(priority, "%s", text);
}

int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Nanoseconds are truncated: 5 s and 1999999 ns give 5001.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
