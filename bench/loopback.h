// What the benches' providers and clients share on loopback: the provider's
// address, its listening socket, a connection to it, and whole writes.
#pragma once

#include <netinet/in.h>

#include <string>

namespace bench {

constexpr int k_provider_port = 8000;
// 127.0.0.1:k_provider_port (where the daemon's "vllm" row points).
sockaddr_in provider_address();

// A non-blocking listening socket on the provider's address; -1 (after a
// line naming `who` on stderr) when it cannot be had.
int listen_on_provider_port(const char* who);

// A blocking connection to the provider with Nagle off; -1 on failure.
int connect_to_provider();

// All of `data`, retrying short writes; false when the peer is gone.
bool write_all(int fd, const std::string& data);

}  // namespace bench
