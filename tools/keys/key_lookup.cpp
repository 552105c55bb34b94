/*
 * Tries the sources of a key in turn, returns at the first that gives one and records which it
 * was. The environment is read through the caller's function, and the keys file comes last, so a
 * damaged file does no harm while a variable holds the key.
 */
#include "keys/key_lookup.h"

#include "keys/keys_file.h"
#include "keys/provider_names.h"

namespace divavo_keys {
namespace {

std::optional<std::string> variable(const env_reader& getenv, const char* name) {
  if (name == nullptr) return std::nullopt;
  const char* value = getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

key_lookup find_key(std::string_view provider, const char* named_variable, const env_reader& getenv,
                    const std::string& keys_path) {
  key_lookup found;
  if ((found.key = variable(getenv, named_variable))) {
    found.source = key_source::named_variable;
    return found;
  }
  if ((found.key = variable(getenv, key_variable_for(provider)))) {
    found.source = key_source::customary_variable;
    return found;
  }
  if (keys_path.empty()) return found;
  keys_read file = read_keys(keys_path);
  if (!file.ok) {
    (key_variable_for(provider) != nullptr ? found.error : found.warning) = file.error;
    return found;
  }
  auto it = file.keys.find(std::string(provider));
  if (it != file.keys.end()) {
    found.key = it->second;
    found.source = key_source::keys_file;
  }
  return found;
}

}  // namespace divavo_keys
