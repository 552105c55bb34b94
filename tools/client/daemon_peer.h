// Who listens on the daemon's socket. A HOME that other users may write lets
// one of them bind $HOME/.vaska.sock before divavo does; whatever a tool then
// sends, API keys included, goes to that user. So divavo-client and
// divavo-bridge send nothing until the listener is known to be this user's.
#pragma once

#include <sys/types.h>

#include <string>

namespace client_tool {

// Empty when the process at the other end of the connected UNIX socket `fd`
// runs as `self` or as root (who may read this user's keys anyway);
// otherwise the reason to send it nothing.
[[nodiscard]] std::string foreign_listener(int fd, uid_t self);

}  // namespace client_tool
