// The epoll event data of every registration: the descriptor in the low 32
// bits, the owner's generation in the high 32 bits (0 for the daemon's own
// descriptors and libcurl's sockets), so a stale report is told from a fresh one.
#pragma once

#include <cstdint>

inline uint64_t event_data(int fd, uint32_t generation) {
    return (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(fd);
}
inline int event_fd(uint64_t data) { return static_cast<int32_t>(data & 0xffffffffu); }
inline uint32_t event_generation(uint64_t data) { return static_cast<uint32_t>(data >> 32); }
