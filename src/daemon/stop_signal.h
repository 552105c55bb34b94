// SIGTERM and SIGINT: a flag the loop tests, and an eventfd in the epoll set
// that ends a wait the signal landed just before. Installed at start-up.
#pragma once

void stop_signal_install();
bool stop_signal_requested();
// The eventfd the handler makes readable, or -1.
int stop_signal_wake_fd();
void stop_signal_close();
