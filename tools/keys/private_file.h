// Small files that hold secrets (the keys file, the bridge token): read only
// when nobody but their owner can read or write them, and replaced
// atomically with mode 0600 so a reader never sees half a file.
#pragma once

#include <string>

#include "base/unique_fd.h"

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

// Opens without waiting, so a FIFO or device in the file's place is refused
// rather than blocking the reader.
[[nodiscard]] private_file_read read_private_file(const std::string& path);

// Writes `text` to a new 0600 file beside `path` and renames it over `path`,
// creating missing folders with mode 0700. Text longer than the readers take
// is refused, so the file is never made unreadable. Returns an empty string
// on success, else what went wrong.
[[nodiscard]] std::string write_private_file(const std::string& path, const std::string& text);

// An exclusive advisory lock (flock) held by a writer across its read,
// change and replacement of a file, so that concurrent writers take turns
// and none loses another's change. It is taken on "<path>.lock", a file
// beside the one it guards that is never replaced: the rename that replaces
// the guarded file would leave a lock on the file itself behind on the old
// inode. Readers take no lock; the rename already shows them whole files.
class private_file_lock {
 public:
  // Creates missing folders like write_private_file, then waits for the lock.
  explicit private_file_lock(const std::string& path);
  // Empty when the lock is held, else why it could not be had.
  const std::string& error() const { return error_; }

 private:
  std::string error_;
  unique_fd fd_;
};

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
