// The one epoll loop: waits without a time limit and routes each report by
// descriptor number to its owner (listener, timer, transfer, relay, client).
#pragma once

#include <csignal>
#include <cstdint>

// The stop signals are blocked except inside the wait, which runs with
// `wait_mask`; so a stop can never land between the flag test and the wait.
void run_event_loop(const sigset_t* wait_mask);

// Routes one report (its event data and bits) to the descriptor's owner.
void dispatch_report(uint64_t data, uint32_t events);
