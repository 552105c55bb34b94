// The libcurl multi handle driven by the daemon's epoll loop through the
// socket-action interface: process-wide libcurl state, the socket and timer
// callbacks, and the two entry points the loop calls.
#pragma once

#include <cstdint>

typedef void CURL;
typedef void CURLM;
typedef void CURLSH;
struct client_conn;

extern CURLM* multi;
extern CURLSH* share;

// libcurl, the share handle and the multi handle; 0, or -1 after a message.
int transfer_init();
void transfer_cleanup();

// The loop's calls: an expiry of timer_fd, and a report on a watched socket.
void on_timer_ready();
void on_transfer_ready(int fd, uint32_t events);

// Has libcurl open the transfer's sockets through the daemon, which refuses
// any descriptor its tables cannot hold, so that transfer fails at once.
void configure_transfer_sockets(CURL* easy);

// Ends the transfer of a connection being torn down before its answer came.
// An abandoned HTTP/2 stream is reset at the provider at once; the
// connection is not kept for reuse when no other transfer runs on it.
void abandon_transfer(client_conn* conn);

// A timeout action, then collection of finished transfers. The connection that
// caused the call may have been answered and torn down when it returns.
void kick_transfers();

// The epoll interest for a libcurl poll action: exactly the directions asked for.
uint32_t epoll_events_for_poll_action(int action);
// The libcurl action bits for an epoll report.
int curl_select_bits_for_events(uint32_t events);
// The one-shot expiry for a libcurl timeout; zero stands for "disarmed".
struct itimerspec;
void timer_spec_for_timeout(long timeout_ms, itimerspec& expiry);
