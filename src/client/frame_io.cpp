#include "client/frame_io.h"

#include "base/frame_codec.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// What the first read may take in at once: the prefix and a small frame.
constexpr size_t k_first_read_len = 4096;

enum class read_outcome { got_bytes, closed, error, again };

read_outcome read_some(int fd, void* into, uint64_t want, ssize_t& got) {
    got = read(fd, into, want);
    if (got > 0) return read_outcome::got_bytes;
    if (got < 0 && errno == EAGAIN) return read_outcome::again;
    return got == 0 ? read_outcome::closed : read_outcome::error;  // a zero-byte ask counts as the end
}

frame_read_status ended(frame_end* why, frame_end reason) {
    *why = reason;
    return frame_read_status::ended;
}

// The prefix is whole: checks the length and takes the payload bytes already
// read (`extra`, past the prefix) into the payload buffer.
frame_read_status start_payload(frame_in& in, const unsigned char* extra, size_t extra_len, frame_end* why,
                                uint32_t max_len) {
    in.len = frame_get_length(in.prefix);
    in.at = frame_in::stage::payload;
    in.have = 0;
    if (in.len > max_len) return ended(why, frame_end::too_large);
    if (in.len == 0) {
        // Nothing can complete an empty frame: the next input of any kind ends
        // the connection (a zero-byte read), and until then it stays silent.
        if (extra_len > 0) return ended(why, frame_end::input_after);
        return frame_read_status::waiting;
    }
    in.payload.reset(static_cast<unsigned char*>(malloc(in.len + 1ull)));
    if (in.payload == nullptr) return ended(why, frame_end::out_of_memory);
    // Bytes past this frame belong to nobody: one frame a connection.
    in.have = std::min<uint64_t>(extra_len, in.len);
    memcpy(in.payload.get(), extra, in.have);
    return frame_read_status::waiting;  // the caller reads on
}

frame_read_status read_prefix(int fd, frame_in& in, frame_end* why, uint32_t max_len) {
    unsigned char first[k_first_read_len];
    ssize_t got = 0;
    switch (read_some(fd, first, sizeof first, got)) {
        case read_outcome::again: return frame_read_status::waiting;
        case read_outcome::closed: return ended(why, frame_end::end_of_input);
        case read_outcome::error: return ended(why, frame_end::read_error);
        case read_outcome::got_bytes: break;
    }
    const size_t taken = std::min<size_t>(4 - in.have, static_cast<size_t>(got));
    memcpy(in.prefix + in.have, first, taken);
    in.have += taken;
    if (in.have < 4) return frame_read_status::waiting;
    return start_payload(in, first + taken, static_cast<size_t>(got) - taken, why, max_len);
}

}  // namespace

frame_read_status frame_read(int fd, frame_in& in, frame_end* why, uint32_t max_len) {
    if (in.at == frame_in::stage::prefix) {
        const frame_read_status status = read_prefix(fd, in, why, max_len);
        if (status != frame_read_status::waiting || in.at == frame_in::stage::prefix || in.len == 0) return status;
    } else if (in.have == in.len) {
        return ended(why, frame_end::input_after);
    }
    while (in.have < in.len) {
        ssize_t got = 0;
        switch (read_some(fd, in.payload.get() + in.have, in.len - in.have, got)) {
            case read_outcome::again: return frame_read_status::waiting;
            case read_outcome::closed: return ended(why, frame_end::end_of_input);
            case read_outcome::error: return ended(why, frame_end::read_error);
            case read_outcome::got_bytes: break;
        }
        in.have += static_cast<uint64_t>(got);
    }
    in.payload.get()[in.len] = '\0';
    return frame_read_status::complete;
}

bool frame_queue(frame_out& out, const void* payload, uint64_t len) {
    // The length field has 32 bits: a larger payload cannot be framed at all.
    if (len > UINT32_MAX) return false;
    // What was written leaves the queue once it is at least as long as what
    // waits, so a stream of frames moves each byte a bounded number of times.
    const uint64_t waiting = out.len - out.off;
    if (waiting == 0 || out.off >= waiting) {
        if (waiting > 0) memmove(out.bytes.get(), out.bytes.get() + out.off, waiting);
        out.len = waiting;
        out.off = 0;
    }
    const uint64_t need = out.len + 4 + len;
    if (need > out.cap) {
        // The first frame gets exactly its size (most connections send one);
        // later growth doubles, so that appending stays cheap.
        const uint64_t cap = out.cap == 0 ? need : std::max(need, out.cap * 2);
        auto* grown = static_cast<unsigned char*>(realloc(out.bytes.get(), cap));
        if (grown == nullptr) return false;
        (void)out.bytes.release();
        out.bytes.reset(grown);
        out.cap = cap;
    }
    unsigned char* end = out.bytes.get() + out.len;
    frame_put_length(end, static_cast<uint32_t>(len));
    if (len > 0) memcpy(end + 4, payload, len);
    out.len = need;
    return true;
}

frame_write_status frame_write(int fd, frame_out& out) {
    if (out.off >= out.len) return frame_write_status::written;
    ssize_t n = write(fd, out.bytes.get() + out.off, out.len - out.off);
    if (n < 0) return errno == EAGAIN ? frame_write_status::waiting : frame_write_status::failed;
    out.off += static_cast<uint64_t>(n);
    return out.off >= out.len ? frame_write_status::written : frame_write_status::waiting;
}
