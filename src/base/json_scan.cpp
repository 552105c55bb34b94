#include "base/json_scan.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json_scan {

namespace {

constexpr size_t npos = std::string_view::npos;
// Deeper than any answer or request the daemon passes on; json-c's own
// parser stops at 32.
constexpr size_t k_max_depth = 256;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_blanks(std::string_view text, size_t pos) {
    while (pos < text.size() && is_blank(text[pos])) ++pos;
    return pos;
}

// Just past the string whose opening quote is at `pos`, or npos.
size_t string_end(std::string_view text, size_t pos) {
    const char* data = text.data();
    size_t at = pos + 1;
    while (at < text.size()) {
        // Most bytes are neither a quote nor a backslash: let memchr find
        // the next quote, then see whether backslashes escape it.
        const void* quote = memchr(data + at, '"', text.size() - at);
        if (quote == nullptr) return npos;
        const size_t q = static_cast<size_t>(static_cast<const char*>(quote) - data);
        size_t backslashes = 0;
        while (q - backslashes > pos + 1 && data[q - backslashes - 1] == '\\') ++backslashes;
        if (backslashes % 2 == 0) return q + 1;
        at = q + 1;
    }
    return npos;
}

// The bytes a container's end is found by: a quote and the four brackets.
// Masking out three bits maps the brackets onto one value ('Y', '_', 'y'
// and DEL come along, and are passed over by the caller's switch).
constexpr unsigned char k_bracket_mask = 0xD9;
constexpr unsigned char k_bracket_bits = 0x59;
static_assert(('[' & k_bracket_mask) == k_bracket_bits && (']' & k_bracket_mask) == k_bracket_bits &&
              ('{' & k_bracket_mask) == k_bracket_bits && ('}' & k_bracket_mask) == k_bracket_bits);

// The first offset from `at` that may hold a quote or a bracket, or the
// text's size. An embeddings answer is mostly numbers: looked at 16 bytes
// at a time, they pass at several GB a second.
size_t next_structural(std::string_view text, size_t at) {
    const char* data = text.data();
#if defined(__SSE2__)
    const __m128i mask = _mm_set1_epi8(static_cast<char>(k_bracket_mask));
    const __m128i brackets = _mm_set1_epi8(static_cast<char>(k_bracket_bits));
    const __m128i quote = _mm_set1_epi8('"');
    for (; at + 16 <= text.size(); at += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(_mm_and_si128(bytes, mask), brackets),
                                          _mm_cmpeq_epi8(bytes, quote));
        if (const int bits = _mm_movemask_epi8(hits)) return at + static_cast<size_t>(__builtin_ctz(bits));
    }
#endif
    for (; at < text.size(); ++at) {
        const unsigned char c = static_cast<unsigned char>(data[at]);
        if ((c & k_bracket_mask) == k_bracket_bits || c == '"') return at;
    }
    return at;
}

// Just past the array or object opened at `pos`, brackets kept matched.
size_t container_end(std::string_view text, size_t pos) {
    char closers[k_max_depth];
    size_t depth = 0;
    for (size_t at = pos; (at = next_structural(text, at)) < text.size(); ++at) {
        switch (text[at]) {
            case '"':
                at = string_end(text, at);
                if (at == npos) return npos;
                --at;
                break;
            case '[':
            case '{':
                if (depth == k_max_depth) return npos;
                closers[depth++] = text[at] == '[' ? ']' : '}';
                break;
            case ']':
            case '}':
                if (depth == 0 || closers[depth - 1] != text[at]) return npos;
                if (--depth == 0) return at + 1;
                break;
            default:
                break;
        }
    }
    return npos;
}

bool is_scalar_byte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '.' ||
           (c >= 'A' && c <= 'Z');
}

}  // namespace

size_t value_end(std::string_view text, size_t pos) {
    pos = skip_blanks(text, pos);
    if (pos >= text.size()) return npos;
    const char c = text[pos];
    if (c == '"') return string_end(text, pos);
    if (c == '[' || c == '{') return container_end(text, pos);
    // A number, true, false or null: its bytes up to the next delimiter.
    size_t at = pos;
    while (at < text.size() && is_scalar_byte(text[at])) ++at;
    return at == pos ? npos : at;
}

namespace {

// Walks the container opened by `open` at the start of `text`; `item` reads
// one entry at `pos` and returns the offset past it, or npos to stop (false
// from the visitor: `stopped` is then set) or on a fault.
bool walk(std::string_view text, char open, char close,
          const std::function<size_t(size_t pos, bool* stopped)>& item) {
    size_t at = skip_blanks(text, 0);
    if (at >= text.size() || text[at] != open) return false;
    at = skip_blanks(text, at + 1);
    if (at < text.size() && text[at] == close) return skip_blanks(text, at + 1) == text.size();
    while (true) {
        bool stopped = false;
        at = item(at, &stopped);
        if (stopped) return true;
        if (at == npos) return false;
        at = skip_blanks(text, at);
        if (at >= text.size()) return false;
        if (text[at] == close) return skip_blanks(text, at + 1) == text.size();
        if (text[at] != ',') return false;
        at = skip_blanks(text, at + 1);
    }
}

}  // namespace

bool for_each_member(std::string_view text, const std::function<bool(const member&)>& visit) {
    return walk(text, '{', '}', [&](size_t pos, bool* stopped) -> size_t {
        if (pos >= text.size() || text[pos] != '"') return npos;
        const size_t key_end = string_end(text, pos);
        if (key_end == npos) return npos;
        size_t at = skip_blanks(text, key_end);
        if (at >= text.size() || text[at] != ':') return npos;
        const size_t value_begin = skip_blanks(text, at + 1);
        const size_t end = value_end(text, value_begin);
        if (end == npos) return npos;
        const member m{text.substr(pos + 1, key_end - pos - 2), text.substr(value_begin, end - value_begin), pos, end};
        if (!visit(m)) *stopped = true;
        return end;
    });
}

bool for_each_element(std::string_view text, const std::function<bool(std::string_view)>& visit) {
    return walk(text, '[', ']', [&](size_t pos, bool* stopped) -> size_t {
        const size_t end = value_end(text, pos);
        if (end == npos) return npos;
        if (!visit(text.substr(pos, end - pos))) *stopped = true;
        return end;
    });
}

std::string_view find_member(std::string_view text, std::string_view name) {
    std::string_view found;
    const bool whole = for_each_member(text, [&](const member& m) {
        if (m.key == name) found = m.value;
        return true;
    });
    return whole ? found : std::string_view();
}

}  // namespace json_scan
