// Retries and fallbacks asked of the bridge: the headers x-divavo-retries
// (a number from 0 to 5) and x-divavo-fallback (comma-separated
// PROVIDER/MODEL entries), and a "model" that lists more than one
// PROVIDER/MODEL, comma-separated (the first answers, the rest fall back in
// order, before the header's). They become the frame's "retries" and
// "fallback", each fallback with its own row's key from the keys file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/json_text.h"
#include "keys/key_lookup.h"

#include <functional>

namespace bridge {

struct retry_asks {
  std::optional<std::string> retries;   // x-divavo-retries, as sent
  std::optional<std::string> fallback;  // x-divavo-fallback, as sent
};

// "a/x, b/y" as its trimmed, non-empty entries.
[[nodiscard]] std::vector<std::string> split_model_list(std::string_view list);

// Adds "retries" and "fallback" to `frame` for what `asks` and the extra
// models of the model list ask; nothing when neither asks anything. The
// message of a 400 when something is malformed or names an unknown provider.
[[nodiscard]] std::optional<std::string> add_retry_members(
    json_object* frame, const retry_asks& asks, const std::vector<std::string>& listed_fallbacks,
    const std::function<divavo_keys::key_lookup(std::string_view provider)>& find_key);

// The same for a frame already made (the Anthropic and Responses fronts):
// the headers read through `header`, added to the frame's text.
[[nodiscard]] std::optional<std::string> add_retry_headers(
    std::string& frame_text, const std::function<const char*(const char* name)>& header,
    const std::function<divavo_keys::key_lookup(std::string_view provider)>& find_key);

}  // namespace bridge
