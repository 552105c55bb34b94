// Small files that hold secrets (the keys file, the bridge token): read only
// when nobody but their owner can read or write them, and replaced
// atomically with mode 0600 so a reader never sees half a file.
#pragma once

#include <string>

namespace divavo_keys {

enum class private_file_status {
  ok,
  missing,     // no such file
  exposed,     // other users may read or write it, or it belongs to someone else
  io_error,    // anything else; detail says what
};

struct private_file_read {
  private_file_status status = private_file_status::io_error;
  std::string text;
  std::string detail;
};

// Files of more than this are refused: these files hold a few keys.
inline constexpr size_t k_max_private_file_len = 1 << 20;

[[nodiscard]] private_file_read read_private_file(const std::string& path);

// Writes `text` to a new 0600 file beside `path` and renames it over `path`,
// creating missing folders with mode 0700. Returns an empty string on
// success, else what went wrong.
[[nodiscard]] std::string write_private_file(const std::string& path, const std::string& text);

// Creates `path` holding `text` (mode 0600, folders as above) only when it
// does not exist yet: `created` is false when another file was there first,
// error empty in both cases.
struct private_file_creation {
  bool created = false;
  std::string error;
};
[[nodiscard]] private_file_creation create_private_file(const std::string& path, const std::string& text);

// $XDG_CONFIG_HOME/divavo, or $HOME/.config/divavo; empty when neither is
// set (XDG_CONFIG_HOME counts only when it is an absolute path).
[[nodiscard]] std::string config_dir(const char* xdg_config_home, const char* home);

// One line telling how to fix a file refused as exposed.
[[nodiscard]] std::string exposed_file_advice(const std::string& path);

}  // namespace divavo_keys
