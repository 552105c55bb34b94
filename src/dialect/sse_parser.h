// An incremental reader of server-sent events (text/event-stream), as the
// HTML standard defines their interpretation: fed the body in whatever pieces
// the transfer delivers, it hands out each event once its blank line arrives.
// Lines end in "\r\n", "\n" or "\r"; a piece may end anywhere, inside a line,
// a "\r\n" pair or a UTF-8 character. Comment lines (":...", keep-alives) and
// the "id" and "retry" fields are skipped; "data" lines join with "\n".
//
// Memory is bounded: an event whose pending bytes (its data, its name and the
// unfinished line) pass the cap stops the reader for good (too_large()).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Big enough for any chunk of a chat answer (a whole tool call's arguments
// may come in one), small enough that a broken stream cannot hoard memory.
inline constexpr size_t k_sse_max_event_bytes = 4u << 20;

struct sse_event {
    std::string_view name;  // empty when the event had no "event" line ("message")
    std::string_view data;
};

class sse_parser {
public:
    explicit sse_parser(size_t max_event_bytes = k_sse_max_event_bytes) noexcept : max_event_bytes_(max_event_bytes) {}

    // Reads `bytes` from *offset on until an event is complete: then fills
    // *event (valid until the next call) and returns true with *offset just
    // past the blank line. Returns false once the bytes are used up, keeping
    // any unfinished line for the next piece. Throws std::bad_alloc.
    bool next(std::string_view bytes, size_t* offset, sse_event* event);

    bool too_large() const noexcept { return too_large_; }

    // Bytes of an event whose blank line has not come: a stream ending now was cut.
    bool partial() const noexcept { return !line_.empty() || !data_.empty(); }

private:
    bool take_line(std::string_view line, sse_event* event);
    bool fits(size_t more) const noexcept { return line_.size() + data_.size() + name_.size() + more <= max_event_bytes_; }

    size_t max_event_bytes_;
    std::string line_;  // a line split across pieces
    std::string data_;  // every data line so far, each followed by "\n"
    std::string name_;
    bool skip_lf_ = false;     // the last piece ended in "\r": a "\n" first in the next belongs to it
    bool at_start_ = true;     // the first line may begin with a byte order mark
    bool dispatched_ = false;  // the event handed out last is still in data_ and name_
    bool too_large_ = false;
};
