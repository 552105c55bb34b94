#include "bridge/route_table.h"

#include <string>

#include "bridge/chat_front.h"
#include "bridge/count_tokens_front.h"
#include "bridge/embeddings_front.h"
#include "bridge/messages_front.h"
#include "bridge/models_front.h"
#include "bridge/responses_front.h"

namespace bridge {
namespace {

constexpr route_row k_routes[] = {
    {"POST", "/v1/chat/completions", api_family::openai, &chat_front},
    {"POST", "/v1/messages", api_family::anthropic, &messages_front},
    {"POST", "/v1/messages/count_tokens", api_family::anthropic, &count_tokens_front},
    {"POST", "/v1/responses", api_family::openai, &responses_front},
    {"GET", "/v1/responses/{id}", api_family::openai, &stored_response_front},
    {"POST", "/v1/embeddings", api_family::openai, &embeddings_front, k_max_embeddings_body_len},
    {"GET", "/v1/models", api_family::openai, &models_front},
    {"HEAD", "/v1/models", api_family::openai, &models_front},
    {"GET", "/v1/models/{id}", api_family::openai, &model_front},
};

constexpr std::string_view k_id_tail = "{id}";

// True when `path` is the row's; `id` gets the id of an "/{id}" row.
bool path_matches(std::string_view pattern, std::string_view path, std::string_view* id) {
  if (!pattern.ends_with(k_id_tail)) return pattern == path;
  const std::string_view prefix = pattern.substr(0, pattern.size() - k_id_tail.size());
  if (!path.starts_with(prefix) || path.size() == prefix.size()) return false;
  *id = path.substr(prefix.size());
  // Model ids hold slashes (PROVIDER/MODEL); response ids do not.
  return pattern.starts_with("/v1/models/") || id->find('/') == std::string_view::npos;
}

std::string served_paths() {
  std::string list;
  std::string_view last_path;
  for (const route_row& row : k_routes) {
    if (row.path == last_path) continue;
    last_path = row.path;
    if (!list.empty()) list += ", ";
    list += std::string(row.method) + " " + row.path;
  }
  return list;
}

}  // namespace

std::span<const route_row> route_rows() { return k_routes; }

route_match route(std::string_view method, std::string_view path) {
  route_match match;
  std::string allowed;
  api_family family = api_family::openai;
  for (const route_row& row : k_routes) {
    std::string_view id;
    if (!path_matches(row.path, path, &id)) continue;
    family = row.family;
    if (row.method == method) {
      match.row = &row;
      match.id = id;
      return match;
    }
    if (!allowed.empty()) allowed += ", ";
    allowed += row.method;
  }
  if (allowed.empty()) {
    match.refusal = api_error(api_family::openai, 404,
                              "unknown path " + std::string(path) + ": the bridge serves " + served_paths());
    return match;
  }
  match.refusal = api_error(family, 405, std::string(method) + " is not allowed on " + std::string(path));
  match.refusal->headers.emplace_back("Allow", allowed);
  return match;
}

api_family family_of_path(std::string_view path) {
  for (const route_row& row : k_routes) {
    std::string_view id;
    if (path_matches(row.path, path, &id)) return row.family;
  }
  return api_family::openai;
}

size_t max_body_of(std::string_view method, std::string_view path) {
  std::string_view id;
  for (const route_row& row : k_routes) {
    if (row.method == method && path_matches(row.path, path, &id)) return row.max_body;
  }
  return k_max_body_len;
}

}  // namespace bridge
