// The provider names the daemon knows and the environment variable each one
// customarily takes its API key from. Shared by divavo-client and
// divavo-bridge, which speak only the daemon's socket protocol and so keep
// their own copy of these public names.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace divavo_keys {

// The environment variable that customarily holds the provider's API key
// (OPENAI_API_KEY for "openai"), or nullptr for local servers, companion
// daemons and names the daemon does not know.
[[nodiscard]] const char* key_variable_for(std::string_view provider);

// The providers that have a customary key variable, in a fixed order.
[[nodiscard]] std::span<const std::string_view> keyed_providers();

// True for the names the daemon routes; it closes the connection on others.
[[nodiscard]] bool is_known_provider(std::string_view provider);

// Every name the daemon routes, in the daemon's catalogue order.
[[nodiscard]] std::span<const std::string_view> known_providers();

// "riradud, apple, vaska, ...": the known names for a message.
[[nodiscard]] std::string known_provider_list();

// True for the providers the daemon reaches over HTTP, which it can answer
// with full replies (streaming, tool calls, usage): every known name but the
// companion daemons and the hosted service.
[[nodiscard]] bool answers_in_full(std::string_view provider);

// The HTTP servers that run on this machine (ollama, llamacpp, ...).
[[nodiscard]] std::span<const std::string_view> local_server_providers();

}  // namespace divavo_keys
