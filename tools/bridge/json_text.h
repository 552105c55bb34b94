// The small json-c helpers every bridge translation uses: owned values,
// whole-text parsing, plain serialisation and member lookup.
#pragma once

#include <json-c/json.h>

#include <memory>
#include <string>
#include <string_view>

namespace bridge {

struct json_put {
  void operator()(json_object* o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, json_put>;

// The whole text as one JSON value, or null when it is not exactly that.
[[nodiscard]] JsonPtr parse_whole(std::string_view text);

// The plain form, slashes unescaped.
[[nodiscard]] std::string to_text(json_object* o);

[[nodiscard]] json_object* new_string(std::string_view s);
[[nodiscard]] std::string string_of(json_object* o);

// The member `name` of an object, or null (also when `o` is not an object).
[[nodiscard]] json_object* member(json_object* o, const char* name);

}  // namespace bridge
