// Finds where the members of a JSON object and the elements of a JSON array
// begin and end without reading their values into a tree: a provider's
// embeddings answer (tens of MB of numbers) is passed on as it came, and a
// batch of inputs is sent on without a parsed copy. Strings are skipped by
// their quotes and escapes, arrays and objects by their brackets (kept
// matched). The walk checks the outline of the container it walks (members,
// colons, commas, one value a place); what lies inside a value is checked
// only as far as finding its end needs. Whoever uses a value parses it.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace json_scan {

// One member of an object, as views into the scanned text.
struct member {
    std::string_view key;    // between the quotes, escapes left as written
    std::string_view value;  // the value's whole text
    size_t begin;            // offset of the key's opening quote
    size_t end;              // offset just past the value
};

// The end of the value that starts at `pos` (after blanks), or npos when
// none ends there.
size_t value_end(std::string_view text, size_t pos);

// Calls `visit` for each member of the object that `text` is (blanks around
// it allowed), in order, until it returns false. False when `text` is not
// one whole object; the members before the fault have been visited then.
bool for_each_member(std::string_view text, const std::function<bool(const member&)>& visit);

// The same for the elements of an array.
bool for_each_element(std::string_view text, const std::function<bool(std::string_view)>& visit);

// The value of the object's member `name` (the last one of that name, as
// json-c keeps it), or an empty view when it has none or is no object.
// Keys written with escapes never match.
std::string_view find_member(std::string_view text, std::string_view name);

}  // namespace json_scan
