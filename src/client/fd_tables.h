// The three descriptor-indexed tables the event loop dispatches by: client
// sockets, relay sockets, and the sockets libcurl asked the loop to watch.
// Written by accept/teardown, the relay and the multiplexer; read by the loop.
#pragma once

struct client_conn;

// Descriptors 0..1023 are the only ones the daemon admits to its tables.
inline constexpr int k_fd_table_size = 1024;

extern client_conn* client_table[k_fd_table_size];
extern client_conn* relay_table[k_fd_table_size];
extern unsigned char transfer_socket_mark[k_fd_table_size];
