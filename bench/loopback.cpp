/*
 * Sets up plain IPv4 TCP sockets on the loopback address, one side listening and the other
 * connecting. Both sides take their address from provider_address, so they cannot disagree on the
 * port. Failures come back as -1 or false, and a descriptor that is returned belongs to the
 * caller.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace bench {

sockaddr_in provider_address() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(k_provider_port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int listen_on_provider_port(const char* who) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = provider_address();
  // A failed socket() ends up here too, since bind on -1 fails, which is why the close below is
  // guarded.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4096) != 0) {
    std::fprintf(stderr, "%s: cannot listen on 127.0.0.1:%d: %m\n", who, k_provider_port);
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

int connect_to_provider() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr = provider_address();
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  close(fd);
  return -1;
}

bool write_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t put = write(fd, data.data() + off, data.size() - off);
    // A full buffer on a non-blocking descriptor also ends in false, so pass a blocking one.
    if (put <= 0) {
      if (put < 0 && errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(put);
  }
  return true;
}

}  // namespace bench
