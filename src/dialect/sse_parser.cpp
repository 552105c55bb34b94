#include "dialect/sse_parser.h"

namespace {

constexpr std::string_view k_byte_order_mark = "\xEF\xBB\xBF";

// Where the line starting at `from` ends: its first "\r" or "\n", or npos.
// One pass over the bytes (string_view::find_first_of looks each byte up in
// the set with a call of its own).
size_t line_end(std::string_view bytes, size_t from) {
    for (size_t i = from; i < bytes.size(); ++i)
        if (bytes[i] == '\n' || bytes[i] == '\r') return i;
    return std::string_view::npos;
}

}  // namespace

bool sse_parser::next(std::string_view bytes, size_t* offset, sse_event* event) {
    if (dispatched_) {
        data_.clear();
        name_.clear();
        dispatched_ = false;
    }
    while (*offset < bytes.size() && !too_large_) {
        if (skip_lf_) {
            skip_lf_ = false;
            if (bytes[*offset] == '\n') {
                ++*offset;
                continue;
            }
        }
        const size_t end = line_end(bytes, *offset);
        const size_t len = (end == std::string_view::npos ? bytes.size() : end) - *offset;
        if (!fits(len)) {
            too_large_ = true;
            break;
        }
        if (end == std::string_view::npos) {
            line_.append(bytes.substr(*offset, len));
            *offset = bytes.size();
            return false;
        }
        std::string_view line = bytes.substr(*offset, len);
        if (!line_.empty()) {
            line_.append(line);
            line = line_;
        }
        skip_lf_ = bytes[end] == '\r';
        *offset = end + 1;
        const bool complete = take_line(line, event);
        line_.clear();
        if (complete) return true;
    }
    if (too_large_) *offset = bytes.size();
    return false;
}

// One whole line without its end; true when it was the blank line closing an event.
bool sse_parser::take_line(std::string_view line, sse_event* event) {
    if (at_start_) {
        at_start_ = false;
        if (line.substr(0, k_byte_order_mark.size()) == k_byte_order_mark) line.remove_prefix(k_byte_order_mark.size());
    }
    if (line.empty()) {
        if (data_.empty()) {  // no data line: nothing to hand out
            name_.clear();
            return false;
        }
        data_.pop_back();
        *event = {name_, data_};
        dispatched_ = true;
        return true;
    }
    if (line.front() == ':') return false;

    const size_t colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value;
    if (colon != std::string_view::npos) {
        value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
        // The line itself is about to be dropped: only the value and its "\n" stay.
        if (data_.size() + name_.size() + value.size() + 1 > max_event_bytes_) {
            too_large_ = true;
            return false;
        }
        data_.append(value);
        data_.push_back('\n');
    } else if (field == "event") {
        name_.assign(value);
    }
    return false;  // "id", "retry" and unknown fields mean nothing here
}
