// The HTTP status an API error type stands for ("rate_limit_error" is 429),
// so that an error event in a stream that began with 200 still tells a
// client what failed and when to retry. OpenAI-compatible servers that send
// typed errors use the same names.
#pragma once

#include <string_view>

namespace dialect {

// 0 for a type no status stands for.
long status_of_error_type(std::string_view type);

}  // namespace dialect
