// The keys file, $XDG_CONFIG_HOME/divavo/keys.json: one JSON object mapping
// provider names to API keys, mode 0600, replaced atomically. divavo-client
// stores and removes keys; divavo-client and divavo-bridge look them up.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>

namespace divavo_keys {

using key_map = std::map<std::string, std::string>;

struct keys_read {
  bool ok = false;    // false: `error` says why (the file is then not used at all)
  key_map keys;       // empty when the file does not exist
  std::string error;  // one line
};

// The keys file's path for this environment, or empty without HOME and
// XDG_CONFIG_HOME.
[[nodiscard]] std::string keys_file_path(const char* xdg_config_home, const char* home);

// Reads the file; a missing file is an empty set of keys.
[[nodiscard]] keys_read read_keys(const std::string& path);

// Parses the file's text: an object whose members are non-empty strings.
[[nodiscard]] keys_read parse_keys(const std::string& text, const std::string& path);

// Replaces the file with `keys`. Empty string on success, else the error.
[[nodiscard]] std::string write_keys(const std::string& path, const key_map& keys);

// Reads the file, lets `change` edit its keys and writes them back, all
// under the file's lock, so that concurrent changes are all kept. `change`
// returns an error to leave the file as it is. Empty string on success, else
// the error.
[[nodiscard]] std::string change_keys(const std::string& path, const std::function<std::string(key_map&)>& change);

// The longest key that is stored: far more than any provider issues, and
// small enough that the file stays well within what its readers take.
inline constexpr size_t k_max_key_len = 16 * 1024;

}  // namespace divavo_keys
