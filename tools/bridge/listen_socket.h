// The bridge's listening TCP socket, made here rather than by the HTTP
// library so its options are ours: SO_REUSEADDR (a restart need not wait for
// old connections to time out) but never SO_REUSEPORT, so a second bridge
// on the same port fails instead of sharing it, and a listen queue deep
// enough for bursts of clients.
#pragma once

#include <string>

namespace bridge {

inline constexpr int k_listen_backlog = 1024;

struct listen_result {
  int fd = -1;        // non-blocking, close-on-exec; -1 when not listening
  std::string error;  // one line when fd is -1
};

// `address` is a numeric IPv4 or IPv6 address or a host name (localhost).
[[nodiscard]] listen_result listen_on(const std::string& address, int port);

}  // namespace bridge
