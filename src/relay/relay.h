// The companion relay: forwards a request frame byte for byte to a companion
// daemon over its UNIX socket and hands its reply frame back unchanged.
#pragma once

#include "client/client_conn.h"
#include "client/road_calls.h"  // relay_close

#include <cstdint>

struct loop_state;

// Starts relaying conn's request frame; takes the record over.
void relay_start(conn_owner conn, const char* socket_path, const char* daemon_name, const char* start_hint);
// Closes every relay past the time limit together with its client, without a
// reply, as when the companion hangs up.
void relay_expire_overdue(loop_state& loop, int64_t now_ms);
// The loop's call for every report on a relay socket.
void relay_on_event(conn_owner conn, uint32_t events);
