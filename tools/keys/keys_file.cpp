/*
 * Turns the keys file into a map and back, with private_file.cpp doing the disk access and json-c
 * the syntax. Reading is all or nothing: one bad member rejects the whole file. To change keys, go
 * through change_keys, which holds the lock across reading, editing and writing; write_keys alone
 * takes no lock.
 */
#include "keys/keys_file.h"

#include "owned_memory.h"

#include <json-c/json.h>

#include <memory>

#include "keys/private_file.h"

namespace divavo_keys {
std::string keys_file_path(const char* xdg_config_home, const char* home) {
  std::string dir = config_dir(xdg_config_home, home);
  return dir.empty() ? dir : dir + "/keys.json";
}

keys_read parse_keys(const std::string& text, const std::string& path) {
  keys_read r;
  json_tokener* tok = json_tokener_new();
  if (tok == nullptr) {
    r.error = "out of memory";
    return r;
  }
  // The length includes the terminating null, by which json-c knows that the text has ended.
  JsonPtr root(json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size() + 1)));
  // Text after the object is refused too: the file is one object, and what
  // follows it would be silently dropped by the next write.
  bool parsed = json_tokener_get_error(tok) == json_tokener_success &&
                text.find_first_not_of(" \t\r\n", json_tokener_get_parse_end(tok)) == std::string::npos;
  // Freed only now, because the error and the end position above are read from it; root lives on
  // by itself.
  json_tokener_free(tok);
  if (!parsed || !json_object_is_type(root.get(), json_type_object)) {
    r.error = path + " is not a JSON object of provider names and keys: fix or remove it";
    return r;
  }
  json_object_object_foreach(root.get(), name, value) {
    if (!json_object_is_type(value, json_type_string) || json_object_get_string_len(value) == 0) {
      r.error = path + ": the key for '" + name + "' is not a non-empty string: fix or remove it";
      // Drops the members copied before the bad one, so that a failed result carries no partial
      // set.
      r.keys.clear();
      return r;
    }
    r.keys[name] = std::string(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
  }
  r.ok = true;
  return r;
}

keys_read read_keys(const std::string& path) {
  private_file_read file = read_private_file(path);
  switch (file.status) {
    case private_file_status::ok:
      return parse_keys(file.text, path);
    // Counts as success, so that change_keys can store the first key.
    case private_file_status::missing: {
      keys_read r;
      r.ok = true;
      return r;
    }
    case private_file_status::exposed:
    case private_file_status::io_error: {
      keys_read r;
      r.error = file.detail;
      return r;
    }
  }
  return {};
}

std::string write_keys(const std::string& path, const key_map& keys) {
  JsonPtr root(json_object_new_object());
  for (const auto& [name, key] : keys) {
    json_object_object_add(root.get(), name.c_str(),
                           json_object_new_string_len(key.data(), static_cast<int>(key.size())));
  }
  std::string text = json_object_to_json_string_ext(root.get(), JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
  text += '\n';
  return write_private_file(path, text);
}

std::string change_keys(const std::string& path, const std::function<std::string(key_map&)>& change) {
  private_file_lock lock(path);
  if (!lock.error().empty()) return lock.error();
  keys_read file = read_keys(path);
  // Stopping here keeps a file that cannot be parsed from being overwritten with an almost empty
  // one.
  if (!file.ok) return file.error;
  std::string error = change(file.keys);
  return error.empty() ? write_keys(path, file.keys) : error;
}

}  // namespace divavo_keys
