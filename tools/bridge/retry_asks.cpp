#include "bridge/retry_asks.h"

#include "keys/provider_names.h"

namespace bridge {

namespace {

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view k_blank = " \t";
  while (!s.empty() && k_blank.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && k_blank.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string> split_model_list(std::string_view list) {
  std::vector<std::string> entries;
  while (true) {
    const size_t comma = list.find(',');
    std::string_view entry = trimmed(list.substr(0, comma));
    if (!entry.empty()) entries.emplace_back(entry);
    if (comma == std::string_view::npos) return entries;
    list.remove_prefix(comma + 1);
  }
}

std::optional<std::string> add_retry_members(
    json_object* frame, const retry_asks& asks, const std::vector<std::string>& listed_fallbacks,
    const std::function<divavo_keys::key_lookup(std::string_view provider)>& find_key) {
  if (asks.retries) {
    const std::string_view text = trimmed(*asks.retries);
    if (text.size() != 1 || text[0] < '0' || text[0] > '5') return "x-divavo-retries must be a number from 0 to 5";
    json_object_object_add(frame, "retries", json_object_new_int(text[0] - '0'));
  }
  std::vector<std::string> entries = listed_fallbacks;
  if (asks.fallback)
    for (std::string& entry : split_model_list(*asks.fallback)) entries.push_back(std::move(entry));
  if (entries.empty()) return std::nullopt;

  JsonPtr fallback(json_object_new_array());
  for (const std::string& entry : entries) {
    const size_t slash = entry.find('/');
    const std::string provider = entry.substr(0, slash);
    if (!divavo_keys::is_known_provider(provider)) return "unknown provider '" + provider + "' in fallback '" + entry + "'";
    divavo_keys::key_lookup key = find_key(provider);
    if (!key.error.empty()) return "the bridge cannot read its keys file: " + key.error;
    json_object* row = json_object_new_object();
    json_object_array_add(fallback.get(), row);
    json_object_object_add(row, "provider", new_string(provider));
    if (slash != std::string::npos) json_object_object_add(row, "model", new_string(entry.substr(slash + 1)));
    if (key.key) json_object_object_add(row, "token", new_string(*key.key));
  }
  json_object_object_add(frame, "fallback", fallback.release());
  return std::nullopt;
}

std::optional<std::string> add_retry_headers(
    std::string& frame_text, const std::function<const char*(const char* name)>& header,
    const std::function<divavo_keys::key_lookup(std::string_view provider)>& find_key) {
  retry_asks asks;
  if (const char* retries = header("x-divavo-retries")) asks.retries = retries;
  if (const char* fallback = header("x-divavo-fallback")) asks.fallback = fallback;
  if (!asks.retries && !asks.fallback) return std::nullopt;
  JsonPtr frame = parse_whole(frame_text);
  if (frame == nullptr) return "the frame request is not JSON";
  if (std::optional<std::string> why = add_retry_members(frame.get(), asks, {}, find_key)) return why;
  frame_text = to_text(frame.get());
  return std::nullopt;
}

}  // namespace bridge
