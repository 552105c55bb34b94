// The companion relay: forwards a request frame byte for byte to a companion
// daemon over its UNIX socket and hands its reply frame back unchanged.
#pragma once

#include "client/client_conn.h"

#include <cstdint>

// Largest reply a companion may send (10 MiB, as for client requests).
inline constexpr uint32_t k_max_relay_reply_len = 0xA00000;

// Starts relaying conn's request frame; takes over the record.
void relay_start(client_conn* conn, const char* socket_path, const char* daemon_name, const char* start_hint);
// Ends the relay socket's life (epoll, table slot, deadline) without touching
// the client side.
void relay_close(client_conn* conn);
// Closes every relay past the time limit together with its client, without a
// reply, as when the companion hangs up.
void relay_expire_overdue(int64_t now_ms);
// The loop's call for every report on a relay socket.
conn_step relay_on_event(client_conn* conn, uint32_t events);
// {"error": "<daemon> not running. Start with: <hint>"} to the client.
void relay_not_running(client_conn* conn, const char* daemon_name, const char* start_hint);
