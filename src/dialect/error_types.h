// The HTTP status an API error type stands for ("rate_limit_error" is 429),
// so that an error event in a stream that began with 200 still tells a
// client what failed and when to retry. OpenAI-compatible servers that send
// typed errors use the same names.
#pragma once

#include <string>
#include <string_view>

struct json_object;

namespace dialect {

// 0 for a type no status stands for.
long status_of_error_type(std::string_view type);

// The provider's own words in an error body (`parsed` may be null):
// error.message, a string "error", a top-level "message" or "detail", the
// "error" member's JSON, or else the body's text, as they came (not repaired).
std::string provider_error_words(json_object* parsed, std::string_view body, long status);

}  // namespace dialect
