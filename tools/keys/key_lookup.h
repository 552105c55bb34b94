// Where a provider's API key comes from, in order: the variable named with
// --token-env, the provider's customary variable (OPENAI_API_KEY, ...), then
// the keys file. Never the command line, and for the bridge never the HTTP
// request.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace divavo_keys {

enum class key_source { none, named_variable, customary_variable, keys_file };

struct key_lookup {
  key_source source = key_source::none;
  std::optional<std::string> key;  // set unless source is none
  std::string error;               // non-empty: the keys file was needed but is unusable
  // Non-empty: the keys file is unusable, but the provider (a local server or
  // a companion) works without a key, so the lookup went on without the file.
  std::string warning;
};

using env_reader = std::function<const char*(const char* name)>;

// `named_variable`: the --token-env name, or nullptr. Empty variables count
// as unset. The keys file is read only when neither variable gives a key; an
// unusable one stops only the providers that need a key.
[[nodiscard]] key_lookup find_key(std::string_view provider, const char* named_variable,
                                  const env_reader& getenv, const std::string& keys_path);

}  // namespace divavo_keys
