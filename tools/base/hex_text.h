// Lower-case hexadecimal text of random bytes, for tokens and identifiers.
#pragma once

#include <cstddef>
#include <string>

inline void append_hex(std::string& out, const unsigned char* bytes, size_t len) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < len; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
}
