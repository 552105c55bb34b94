// What the fronts that ask the daemon share: reading the body, choosing the
// provider from "model", and writing the frame request with the daemon's own
// members beside the client's.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/api_errors.h"
#include "bridge/json_text.h"
#include "bridge/openai_shape.h"

namespace bridge {

struct front_context;
struct front_call;
struct front_request;
class chat_reply;

// The body as a JSON object, or the refusal in the family's shape.
struct parsed_body {
  JsonPtr json;
  std::optional<http_answer> refusal;
};
[[nodiscard]] parsed_body parse_body(std::string_view body, api_family family);

struct model_target {
  std::optional<http_answer> refusal;
  std::string provider;
  std::string model;  // empty: the provider's default model
};

// "PROVIDER/MODEL", or a bare PROVIDER for its default model. For
// Anthropic's API a bare name beginning with "claude-" is that model at the
// anthropic row, and any other bare name is not found. Only providers the
// daemon answers in full (the HTTP rows) can speak the other APIs.
[[nodiscard]] model_target resolve_model(json_object* body, api_family family);

// The daemon's members a client may not set: they would change what the
// daemon does with the request, or whose key it uses.
[[nodiscard]] bool is_daemon_member(std::string_view name);

struct frame_members {
  const char* kind = nullptr;    // "embeddings", "count_tokens"; null: a chat
  const char* format = nullptr;  // "anthropic", "responses", "openai"
  bool full = false;             // "reply": "full"
  std::optional<std::string> key;
  JsonPtr headers;               // "headers", passed on to the provider
  size_t max_len = k_max_body_len;  // the largest frame the daemon takes for this kind
};

// Puts the provider's key (from the environment or the keys file) into
// `members`; the refusal when the keys file cannot be read.
[[nodiscard]] std::optional<http_answer> add_key(const model_target& target, const front_context& context,
                                                 api_family family, frame_members& members);

// The client's body with the daemon's members added; the refusal (413) when
// the frame would be larger than the daemon takes.
struct frame_text {
  std::string text;
  std::optional<http_answer> refusal;
};
[[nodiscard]] frame_text frame_request_for(json_object* body, const model_target& target, frame_members members,
                                           api_family family);

// What every front that asks the daemon ends with: the row's key and the
// frame (either may refuse), the x-divavo-retries and x-divavo-fallback
// headers of `retry_headers_of` when given, and the reader of the answer.
[[nodiscard]] front_call ask_daemon(json_object* body, const model_target& target, frame_members members,
                                    api_family family, const front_context& context,
                                    std::unique_ptr<chat_reply> reader,
                                    const front_request* retry_headers_of = nullptr);

}  // namespace bridge
