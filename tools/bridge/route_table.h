// The paths the bridge serves: one row per method and path, each naming the
// front that serves it and the API whose error shape its refusals take.
// route() is a lookup in the table; the 404 that lists the served paths and
// the 405 with its Allow header come from the same rows.
#pragma once

#include <span>
#include <string_view>

#include "bridge/front.h"

namespace bridge {

struct route_row {
  const char* method;
  const char* path;  // a path ending in "/{id}" matches any one id there
  api_family family;
  front_fn front;
  size_t max_body = k_max_body_len;  // bytes of request body the path takes
};

[[nodiscard]] std::span<const route_row> route_rows();

struct route_match {
  const route_row* row = nullptr;  // null: `refusal` says why
  std::string_view id;
  std::optional<http_answer> refusal;  // 404 or 405
};

[[nodiscard]] route_match route(std::string_view method, std::string_view path);

// The family of the path's API, whatever the method (OpenAI's for unknown
// paths): the shape of a refusal made before the request is routed.
[[nodiscard]] api_family family_of_path(std::string_view path);

// The most body bytes a request for `path` may have (the 10 MiB of most
// paths for an unknown one), known before the body is read.
[[nodiscard]] size_t max_body_of(std::string_view method, std::string_view path);

}  // namespace bridge
