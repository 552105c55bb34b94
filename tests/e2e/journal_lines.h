// The request journal as the end-to-end tests read it: the daemon's
// standard error in --log mode, one JSON object per line, picked out from
// the readiness line (and any --debug output) and parsed with json-c.
// Header-only, shared by the e2e test binaries that look at the journal.
#pragma once

#include <json-c/json.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "owned_memory.h"

namespace e2e::journal {

using JsonPtr = std::shared_ptr<json_object>;

// The whole text as one JSON value, or null when it is not JSON.
inline JsonPtr parse(const std::string& text) {
  json_tokener* tok = json_tokener_new();
  if (tok == nullptr) return nullptr;
  json_object* obj = json_tokener_parse_ex(tok, text.data(), static_cast<int>(text.size()));
  const bool whole = json_tokener_get_error(tok) == json_tokener_success &&
                     json_tokener_get_parse_end(tok) == text.size();
  json_tokener_free(tok);
  if (!whole) {
    json_object_put(obj);
    return nullptr;
  }
  return JsonPtr(obj, json_put_deleter{});
}

// json-c's spaced form, the form journal lines are written in.
inline std::string spaced(json_object* obj) { return json_object_to_json_string(obj); }

// Journal lines are the complete lines that open with `{ "`: the spaced
// form of an object. Pretty debug dumps open with a lone "{", and the
// readiness line with text.
inline std::vector<std::string> lines(const std::string& stderr_text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = stderr_text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = stderr_text.substr(start, nl - start);
    if (line.rfind("{ \"", 0) == 0) out.push_back(line);
  }
  return out;
}

// Waits until the daemon has written at least `count` journal lines.
inline std::vector<std::string> wait_for_lines(const Daemon& daemon, size_t count, ms timeout = 5s) {
  std::vector<std::string> found;
  wait_until([&] { return (found = lines(daemon.stderr_text())).size() >= count; }, timeout);
  return found;
}

inline std::vector<std::string> member_names(json_object* obj) {
  std::vector<std::string> names;
  if (!json_object_is_type(obj, json_type_object)) return names;
  json_object_object_foreach(obj, key, value) {
    (void)value;
    names.emplace_back(key);
  }
  return names;
}

inline json_object* member(json_object* obj, const char* name) {
  json_object* value = nullptr;
  if (!json_object_is_type(obj, json_type_object) || !json_object_object_get_ex(obj, name, &value)) return nullptr;
  return value;
}

inline bool has_member(json_object* obj, const char* name) {
  return json_object_is_type(obj, json_type_object) && json_object_object_get_ex(obj, name, nullptr);
}

// A string member's text (embedded NULs kept); nullopt when absent or not a string.
inline std::optional<std::string> string_member(json_object* obj, const char* name) {
  json_object* v = member(obj, name);
  if (!json_object_is_type(v, json_type_string)) return std::nullopt;
  return std::string(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)));
}

inline std::optional<int64_t> int_member(json_object* obj, const char* name) {
  json_object* v = member(obj, name);
  if (!json_object_is_type(v, json_type_int)) return std::nullopt;
  return json_object_get_int64(v);
}

}  // namespace e2e::journal
