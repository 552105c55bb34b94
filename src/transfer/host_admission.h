// Which transfers may start now. libcurl 8 counts a transfer's wait for a
// free connection in its connect time limit, so a chat that waited behind
// slow ones failed after 10 s without ever connecting. A transfer starts only
// when its host has room, and waits here otherwise, first come first served
// in a queue per host (scheme, host and port: several local-server rows
// share one port), until a transfer ends and makes room.
//
// Room: an HTTP/1.1 transfer holds a connection of its own, so a host takes
// as many transfers as its connection limit. Over HTTP/2 libcurl multiplexes
// the transfers on the host's connections, so a host takes that many
// connections' worth of streams, until it is seen answering in HTTP/1.x (an
// HTTPS server without HTTP/2). In all, the transfers never need more
// connections than the engine's total limit.
#pragma once

#include <cstdint>

struct client_conn;

// The connection limits the engine gives libcurl too: libcurl's own limits
// stay the ceiling, this queue keeps the transfers below them.
inline constexpr int k_default_host_connections = 5;
inline constexpr int k_total_connections = 50;
// libcurl's CURLMOPT_MAX_CONCURRENT_STREAMS, set by the engine to this.
inline constexpr int k_streams_per_connection = 100;

// The host a transfer to `url` goes to, made known on first sight: an index
// for the calls below.
int admission_host_of(const char* url);

// A host's connection limit: k_default_host_connections unless set (for a
// row whose server takes more, or fewer). A host with a limit of its own
// holds its connections beside the k_total_connections the others share.
void admission_set_connection_limit(int host, int connections);
int admission_connection_limit(int host);

// What libcurl's own limits must be for the admission to be what holds the
// transfers back: its host limit the largest of any host's, its total the
// shared total plus every own limit.
int admission_largest_connection_limit();
int admission_connections_in_all();

// Takes a place for the transfer of the client on descriptor `client_fd`:
// true when the host has room and nobody waits for it already.
bool admission_enter(int host, int client_fd);

// What a transfer that ended spoke, for the room its host has.
enum class answer_protocol { unknown, http1, http2 };
// Gives back the place of the client's transfer, if it holds one.
void admission_leave(int client_fd, answer_protocol spoken);

// Queues a record whose transfer to `url` (a string that outlives it) may
// not start yet, since `queued_us` (monotonic); admission_next hands it back.
void admission_wait(int host, client_conn* conn, const char* url, int64_t queued_us = 0);
// Takes a waiting record out of its queue (its client hung up).
void admission_withdraw(const client_conn* conn);

// The record that has waited longest among those that may start now, with
// its place taken; conn is null when none may.
struct admitted_transfer {
    client_conn* conn;
    const char* url;
    int64_t queued_us;
};
admitted_transfer admission_next();

// Records waiting in all.
int admission_waiting();
