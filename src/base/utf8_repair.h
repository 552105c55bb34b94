// Well-formed UTF-8 for every JSON text the daemon writes (frames, replies it
// builds, journal lines), whatever bytes a provider or a client sent: strict
// readers refuse a text with one bad byte. json-c copies string bytes as they
// are, so the texts are checked once they are built.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The length of the longest prefix of `text` that is well-formed UTF-8.
size_t utf8_valid_length(std::string_view text) noexcept;

// Replaces each ill-formed sequence in `text` with U+FFFD, one for each
// maximal subpart (as the WHATWG decoder and most others do, so a reader sees
// what a lenient decoder would have shown). Returns false, and copies
// nothing, when the text was well-formed already.
bool utf8_repair(std::string& text);

// The same into `out`, leaving `text` alone; false (and `out` untouched)
// when `text` needs no repair.
bool utf8_repaired_copy(std::string_view text, std::string* out);

// `text` when it is well-formed, else its repaired copy in `*scratch`.
std::string_view utf8_valid_view(std::string_view text, std::string* scratch);
