// The frames that tell a client its chat waits for a free connection to its
// provider's server, for a request that asks for them ("wait_notice": true):
// {"waiting":"<row>"} when it starts to wait, {"waited_ms":N} when its
// transfer begins. A request that does not ask gets neither.
#pragma once

#include <cstdint>
#include <string>

struct client_conn;

std::string wait_notice_frame(const char* row_name);
std::string wait_over_frame(int64_t waited_ms);

// Queues the frame and writes what the socket takes now; what it does not
// take goes out with the next frame.
void send_wait_notice(client_conn& conn, const std::string& frame);
