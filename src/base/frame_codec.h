// The frame format shared by clients, the daemon and the companions: a 4-byte
// big-endian length, then that many bytes of JSON text.
#pragma once

#include <cstdint>

// The largest frame payload either side accepts (10 MiB): a client's request
// and a companion's reply alike.
inline constexpr uint32_t k_max_frame_len = 10 << 20;
// A client's request frame may be larger only when it asks for embeddings
// (a batch of 2,048 inputs of 8 KiB is 16 MiB and more): routing closes any
// other request above k_max_frame_len, as the reader closes any frame above this.
inline constexpr uint32_t k_max_request_frame_len = 64 << 20;

inline void frame_put_length(unsigned char out[4], uint32_t len) {
    out[0] = static_cast<unsigned char>(len >> 24);
    out[1] = static_cast<unsigned char>(len >> 16);
    out[2] = static_cast<unsigned char>(len >> 8);
    out[3] = static_cast<unsigned char>(len);
}

inline uint32_t frame_get_length(const unsigned char in[4]) {
    return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
           (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}
