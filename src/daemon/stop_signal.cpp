#include "daemon/stop_signal.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// File-scope on purpose, unlike the loop's state: a signal handler is given
// no argument to reach a struct through.
volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t stop_wake_fd = -1;

// Besides the flag, wakes the event wait: a stop landing after the loop's flag
// test and before its wait would otherwise wait for the next report.
void on_stop_signal(int) {
    stop_requested = 1;
    int saved_errno = errno;
    uint64_t one = 1;
    if (stop_wake_fd >= 0 && write(stop_wake_fd, &one, sizeof one) < 0) {
        // Full or closed: the wait is already woken or over.
    }
    errno = saved_errno;
}

}  // namespace

void stop_signal_install() {
    stop_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    signal(SIGTERM, on_stop_signal);
    signal(SIGINT, on_stop_signal);
    signal(SIGPIPE, SIG_IGN);
}

bool stop_signal_requested() { return stop_requested != 0; }

int stop_signal_wake_fd() { return stop_wake_fd; }

void stop_signal_close() {
    int wake_fd = stop_wake_fd;
    stop_wake_fd = -1;  // a late signal must not write to a reused number
    if (wake_fd >= 0) close(wake_fd);
}
