// A string's JSON text written straight into a buffer, byte for byte as
// json-c writes it in the compact form (k_compact: "/" left as it is, other
// control bytes as lowercase \u00xx), so that a chunk put together from
// bytes built once and a quoted piece equals the one json-c would make.
#pragma once

#include <string>
#include <string_view>

// Appends `text` quoted; bytes of ill-formed UTF-8 become U+FFFD, as
// json_build::text_of does for a whole text.
void append_json_string(std::string* out, std::string_view text);
