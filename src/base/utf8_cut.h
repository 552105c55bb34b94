// Cutting a text to a byte limit without splitting a UTF-8 character, for
// every text the daemon shortens (provider error texts, key header lines).
#pragma once

#include <cstddef>
#include <string_view>

// The length of the longest prefix of `text` that is at most `max_bytes` long
// and does not end inside a UTF-8 character. Invalid bytes count as
// characters of their own, so a cut next to them stays at the limit.
size_t utf8_cut_length(std::string_view text, size_t max_bytes) noexcept;
