// The one epoll loop: waits until the next relay deadline or libcurl timeout
// (or without a time limit when none is pending) and routes each report by
// descriptor number to its owner (listener, transfer, relay, client).
#pragma once

#include "client/client_conn.h"

#include <cstdint>

struct loop_state;
struct transfer_engine;

// The daemon's transfer engine: the loop hands it libcurl's reports and
// timeouts, routing starts transfers on it, the shutdown releases it.
extern transfer_engine daemon_engine;

// Runs until a stop is requested or the wait fails, accepting clients on the
// loop's listener. The stop handler also makes its wake-up descriptor
// readable, so a stop landing between the flag test and the wait ends that
// wait at once.
void run_event_loop(loop_state& loop);

// Routes one report (its event data and bits) to the descriptor's owner.
void dispatch_report(loop_state& loop, uint64_t data, uint32_t events);

// Reads what has arrived of a client's request and routes it once whole.
void on_client_readable(conn_owner conn);
