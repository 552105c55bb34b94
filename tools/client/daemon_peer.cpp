#include "client/daemon_peer.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace client_tool {

std::string foreign_listener(int fd, uid_t self) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
    return std::string("cannot tell who listens on it (") + std::strerror(errno) + "), so nothing was sent";
  }
  if (peer.uid == self || peer.uid == 0) return {};
  return "another user (uid " + std::to_string(peer.uid) + ") listens on it, not divavo running as you (uid " +
         std::to_string(self) + "), so nothing was sent; make HOME writable only by you (chmod go-w \"$HOME\") " +
         "and start divavo again";
}

}  // namespace client_tool
