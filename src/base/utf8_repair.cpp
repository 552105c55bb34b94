#include "base/utf8_repair.h"

#include <cstdint>
#include <cstring>
#include <utility>

// A hand-written pass rather than a library: ICU or iconv would add a
// dependency (and iconv has no replacement mode) for one table of lead bytes.
namespace {

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

// What a lead byte allows: the sequence's length and the range of its second
// byte, which rules out overlong forms, surrogates and code points past
// U+10FFFF (the table of well-formed sequences in the Unicode standard).
struct lead_shape {
    uint8_t len;  // 0: never a lead byte
    uint8_t low;
    uint8_t high;
};

lead_shape shape_of(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// The sequence that starts at a byte of 0x80 or more: its length when it is
// whole and well-formed (*whole set), else the length of its maximal
// subpart, the bytes one U+FFFD stands for (at least 1).
size_t sequence_at(const unsigned char* p, size_t left, bool* whole) {
    *whole = false;
    const lead_shape shape = shape_of(p[0]);
    if (shape.len == 0 || left < 2 || p[1] < shape.low || p[1] > shape.high) return 1;
    size_t n = 2;
    for (; n < shape.len; ++n)
        if (n >= left || (p[n] & 0xC0) != 0x80) return n;
    *whole = true;
    return n;
}

}  // namespace

size_t utf8_valid_length(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        // Eight ASCII bytes at a time: most of what the daemon writes is ASCII.
        for (uint64_t word; i + 8 <= n; i += 8) {
            memcpy(&word, p + i, 8);
            if ((word & 0x8080808080808080ull) != 0) break;
        }
        if (i == n) break;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        bool whole = false;
        const size_t len = sequence_at(p + i, n - i, &whole);
        if (!whole) return i;
        i += len;
    }
    return n;
}

bool utf8_repaired_copy(std::string_view text, std::string* out) {
    size_t valid = utf8_valid_length(text);
    if (valid == text.size()) return false;
    std::string repaired;
    repaired.reserve(text.size() + 2 * k_replacement.size());
    for (;;) {
        repaired.append(text.substr(0, valid));
        text.remove_prefix(valid);
        if (text.empty()) break;
        bool whole = false;
        text.remove_prefix(sequence_at(reinterpret_cast<const unsigned char*>(text.data()), text.size(), &whole));
        repaired.append(k_replacement);
        valid = utf8_valid_length(text);
    }
    *out = std::move(repaired);
    return true;
}

bool utf8_repair(std::string& text) {
    std::string repaired;
    if (!utf8_repaired_copy(text, &repaired)) return false;
    text.swap(repaired);
    return true;
}

std::string_view utf8_valid_view(std::string_view text, std::string* scratch) {
    return utf8_repaired_copy(text, scratch) ? std::string_view(*scratch) : text;
}
