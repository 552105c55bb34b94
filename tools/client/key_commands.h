// divavo-client --set-key, --list-keys and --remove-key: manage the keys
// file (keys/keys_file.h). Each returns divavo-client's exit status and
// writes its own messages.
#pragma once

#include <string>

namespace client_tool {

// Reads the key from standard input (without echo on a terminal).
[[nodiscard]] int set_key(const std::string& provider, const std::string& keys_path);
// One line per provider that has a key, with where it comes from; never a key.
[[nodiscard]] int list_keys(const std::string& keys_path);
[[nodiscard]] int remove_key(const std::string& provider, const std::string& keys_path);

}  // namespace client_tool
