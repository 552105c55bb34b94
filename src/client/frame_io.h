// The one frame reader and the one frame writer, on a non-blocking socket:
// a client's request and its replies, a companion's request and its reply
// (base/frame_codec.h has the format). Neither blocks nor frees anything; the
// caller decides what a waiting or ended frame means for its connection.
#pragma once

#include "base/frame_codec.h"
#include "base/owned_memory.h"

#include <cstdint>

// A frame as it arrives.
struct frame_in {
    enum class stage : unsigned char { prefix, payload };
    stage at;
    unsigned char prefix[4];           // the length prefix while it arrives
    uint32_t len;                      // the payload's length, once the prefix is whole
    uint64_t have;                     // bytes of the prefix, then of the payload
    MallocPtr<unsigned char> payload;  // NUL-terminated once complete
};

enum class frame_read_status {
    waiting,   // the socket is drained and the frame not yet whole
    complete,  // the payload is whole and NUL-terminated
    ended,     // see frame_end: the frame can never be completed
};

enum class frame_end {
    end_of_input,   // the peer hung up (or a read asked for nothing)
    read_error,     // errno tells
    too_large,      // the prefix announced more than the largest payload accepted
    out_of_memory,  // no payload buffer
    input_after,    // input after a whole or empty frame: one frame a connection
};

// Reads until the frame is whole or the socket is drained. An empty frame is
// never complete: the next input of any kind ends it. Bytes past the frame
// are dropped. On `ended`, *why says why and `at` where.
// `max_len` is the largest payload accepted.
[[nodiscard]] frame_read_status frame_read(int fd, frame_in& in, frame_end* why, uint32_t max_len = k_max_frame_len);

// Frames waiting to be written, oldest first.
struct frame_out {
    MallocPtr<unsigned char> bytes;
    uint64_t len;   // bytes queued
    uint64_t off;   // bytes of them written
    uint64_t cap;   // bytes allocated
};

// Appends one frame; false when the payload is too long for the 32-bit
// length field or memory runs out (the queue is then unchanged).
[[nodiscard]] bool frame_queue(frame_out& out, const void* payload, uint64_t len);

enum class frame_write_status {
    written,  // the queue is empty
    waiting,  // the socket is full: write the rest when it is writable
    failed,   // the peer went away or the write failed (errno tells)
};

// Writes what the socket takes of the queue.
[[nodiscard]] frame_write_status frame_write(int fd, frame_out& out);
