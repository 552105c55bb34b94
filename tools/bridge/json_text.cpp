#include "bridge/json_text.h"

namespace bridge {

JsonPtr parse_whole(std::string_view text) {
  // One tokener for every parse of the thread, reset each time: a stream
  // parses a frame per chunk, and a new tokener is a zeroed allocation of
  // several KiB each.
  struct tokener_owner {
    json_tokener* tok = json_tokener_new();
    ~tokener_owner() {
      if (tok != nullptr) json_tokener_free(tok);
    }
  };
  static thread_local tokener_owner owner;
  json_tokener* tok = owner.tok;
  if (tok == nullptr) return nullptr;
  json_tokener_reset(tok);
  JsonPtr value(json_tokener_parse_ex(tok, text.data(), static_cast<int>(text.size())));
  // A bare number is complete only at the end of the input.
  if (json_tokener_get_error(tok) == json_tokener_continue) {
    value.reset(json_tokener_parse_ex(tok, "", 1));
  }
  bool complete = json_tokener_get_error(tok) == json_tokener_success &&
                  text.find_first_not_of(" \t\r\n", json_tokener_get_parse_end(tok)) == std::string_view::npos;
  if (!complete) value.reset();
  return value;
}

std::string to_text(json_object* o) {
  size_t len = 0;
  const char* text = json_object_to_json_string_length(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE, &len);
  return std::string(text, len);
}

json_object* new_string(std::string_view s) { return json_object_new_string_len(s.data(), static_cast<int>(s.size())); }

std::string string_of(json_object* o) {
  return std::string(json_object_get_string(o), static_cast<size_t>(json_object_get_string_len(o)));
}

json_object* member(json_object* o, const char* name) {
  json_object* m = nullptr;
  if (o == nullptr || !json_object_is_type(o, json_type_object)) return nullptr;
  return json_object_object_get_ex(o, name, &m) ? m : nullptr;
}

}  // namespace bridge
