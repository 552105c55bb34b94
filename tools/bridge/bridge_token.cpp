#include "bridge/bridge_token.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/hex_text.h"
#include "keys/private_file.h"

namespace bridge {
namespace {

constexpr size_t k_token_bytes = 32;

bool well_formed(const std::string& token) {
  return token.size() == 2 * k_token_bytes && token.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

namespace {

token_result read_token(const std::string& path, divavo_keys::private_file_read file) {
  token_result r;
  if (file.status != divavo_keys::private_file_status::ok) {
    r.error = file.detail;
    return r;
  }
  while (!file.text.empty() && (file.text.back() == '\n' || file.text.back() == '\r')) file.text.pop_back();
  if (!well_formed(file.text)) {
    r.error = path + " does not hold a bridge token: remove it and a new one is made at the next start";
    return r;
  }
  r.token = std::move(file.text);
  r.ok = true;
  return r;
}

}  // namespace

token_result load_or_create_token(const std::string& path) {
  divavo_keys::private_file_read file = divavo_keys::read_private_file(path);
  if (file.status != divavo_keys::private_file_status::missing) return read_token(path, std::move(file));
  token_result r;
  unsigned char random[k_token_bytes];
  size_t have = 0;
  while (have < sizeof random) {
    ssize_t n = getrandom(random + have, sizeof random - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.error = std::string("cannot read random bytes: ") + std::strerror(errno);
      return r;
    }
    have += static_cast<size_t>(n);
  }
  std::string token;
  append_hex(token, random, sizeof random);
  divavo_keys::private_file_creation created = divavo_keys::create_private_file(path, token + "\n");
  if (!created.error.empty()) {
    r.error = created.error;
    return r;
  }
  // Another start made the token first: use that one, so every client holds
  // the token the running bridge checks.
  if (!created.created) return read_token(path, divavo_keys::read_private_file(path));
  r.token = std::move(token);
  r.ok = true;
  return r;
}

bool authorized(std::string_view authorization_header, std::string_view token) {
  constexpr std::string_view scheme = "Bearer ";
  if (authorization_header.size() != scheme.size() + token.size() || token.empty()) return false;
  // The scheme is case-insensitive in HTTP; the token is not.
  for (size_t i = 0; i < scheme.size(); ++i) {
    if ((authorization_header[i] | 0x20) != (scheme[i] | 0x20)) return false;
  }
  return CRYPTO_memcmp(authorization_header.data() + scheme.size(), token.data(), token.size()) == 0;
}

bool authorized_key(std::string_view x_api_key, std::string_view token) {
  if (x_api_key.size() != token.size() || token.empty()) return false;
  return CRYPTO_memcmp(x_api_key.data(), token.data(), token.size()) == 0;
}

}  // namespace bridge
