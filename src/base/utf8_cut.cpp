#include "base/utf8_cut.h"

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Bytes in the character a lead byte starts; 1 for ASCII and invalid bytes.
size_t sequence_length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 1;
}

}  // namespace

size_t utf8_cut_length(std::string_view text, size_t max_bytes) noexcept {
    if (text.size() <= max_bytes) return text.size();
    const size_t cut = max_bytes;
    if (cut == 0 || !is_continuation(static_cast<unsigned char>(text[cut]))) return cut;
    // text[cut] continues a character: find its lead among the three bytes before.
    size_t lead = cut - 1;
    while (lead > 0 && cut - lead < 4 && is_continuation(static_cast<unsigned char>(text[lead]))) --lead;
    if (lead + sequence_length(static_cast<unsigned char>(text[lead])) > cut) return lead;
    return cut;  // stray continuation bytes: no character to keep whole
}
