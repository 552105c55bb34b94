// The bridge's own secret: every HTTP request must carry it as
// "Authorization: Bearer <token>" or "x-api-key: <token>", since any local user can reach a loopback
// port. Made on first start from the kernel's random source and kept in
// $XDG_CONFIG_HOME/divavo/bridge-token (mode 0600).
#pragma once

#include <string>
#include <string_view>

namespace bridge {

struct token_result {
  bool ok = false;
  std::string token;  // 64 hex digits
  std::string error;  // one line when not ok
};

// Reads the token file, or makes it when it does not exist. Two first starts
// at once agree: the file is created exclusively and the later one reads it.
[[nodiscard]] token_result load_or_create_token(const std::string& path);

// True when the Authorization header value is "Bearer <token>". The
// comparison takes the same time wherever the first difference is.
[[nodiscard]] bool authorized(std::string_view authorization_header, std::string_view token);

// True when an x-api-key header value (Anthropic's clients send their key
// there) is the token, compared in the same constant time.
[[nodiscard]] bool authorized_key(std::string_view x_api_key, std::string_view token);

}  // namespace bridge
