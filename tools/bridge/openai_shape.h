// Translation between the OpenAI HTTP API and the daemon's frames: an
// OpenAI chat request becomes one frame request, and the daemon's reply
// becomes an OpenAI chat completion (or its server-sent-events form) or an
// OpenAI-shaped error with a fitting status. Pure, so every rule is tested
// in-process; the HTTP server (bridge_server.h) only moves bytes.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/frame_exchange.h"
#include "keys/key_lookup.h"
#include "keys/provider_names.h"

struct json_object;

namespace bridge {

// Requests, and frames made from them, may be at most this long: the daemon
// closes on anything longer.
inline constexpr size_t k_max_body_len = client_tool::k_max_request_len;
// but for an embeddings batch, which the daemon takes up to its largest frame.
inline constexpr size_t k_max_embeddings_body_len = client_tool::k_max_embeddings_request_len;

struct http_answer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // beyond Content-Type
};

// {"error": {"message", "type", "param": null, "code"}}, with the type and
// code that fit `status` (or `code` when given).
[[nodiscard]] http_answer error_answer(int status, std::string_view message, const char* code = nullptr);

// The answer when no reply came from the daemon at all (not running, cut
// off, ...); nullopt when the exchange succeeded.
[[nodiscard]] std::optional<http_answer> daemon_failure_answer(const client_tool::exchange_result& exchange);

using key_finder = std::function<divavo_keys::key_lookup(std::string_view provider)>;

// A chat for the rows the daemon relays as they answer (the companions and
// the hosted service): asked with the daemon's plain reply, the answer's text
// in one frame. The HTTP rows are asked in OpenAI's own format (chat_front.h).
struct chat_call {
  std::optional<http_answer> refusal;  // set: answer this instead of asking the daemon
  std::string provider;
  std::string model_label;  // "model" as the client sent it, echoed in the answer
  bool stream = false;
  bool include_usage = false;  // stream_options.include_usage
  std::string frame_request;   // the JSON request for the daemon, key included
};

// What no chat may be, whichever row answers it: a "model" that is not a
// string naming a known provider, "messages" that are not an array, or more
// than one choice ("n"). Nullopt for a chat to ask.
[[nodiscard]] std::optional<http_answer> chat_refusal(json_object* request);

// `model` is PROVIDER/MODEL or a bare PROVIDER (its default model). Every
// member other than model, stream and stream_options goes to the daemon as
// sent; a "token" member in the body is dropped, since keys come only from
// `find_key`.
[[nodiscard]] chat_call prepare_chat(std::string_view body, const key_finder& find_key);

using divavo_keys::answers_in_full;  // keys/provider_names.h

struct chat_outcome {
  std::optional<http_answer> failure;  // set: answer this
  std::string content;
  std::string finish_reason = "stop";
  std::optional<std::string> usage_json;  // an OpenAI "usage" object, when the reply had one
};

// The daemon's reply (or the failure to get one) to a chat frame.
[[nodiscard]] chat_outcome interpret_chat_reply(const client_tool::exchange_result& exchange);

// The answer to a successful chat: a chat.completion object, or for a
// streaming call one chunk with the whole content (and a usage chunk when
// asked for) followed by "data: [DONE]".
[[nodiscard]] http_answer render_chat(const chat_call& call, const chat_outcome& outcome, std::string_view id,
                                      std::time_t created);

// {"provider": ..., "list_models": true, "token"?}.
[[nodiscard]] std::string model_list_request(std::string_view provider, const std::optional<std::string>& key);

struct model_list_outcome {
  enum class kind { listed, failed, daemon_down } result = kind::failed;
  std::vector<std::string> models;
};
[[nodiscard]] model_list_outcome interpret_model_list(const client_tool::exchange_result& exchange);

// {"object": "list", "data": [{"id": "PROVIDER/MODEL", "object": "model", ...}]}.
[[nodiscard]] http_answer render_model_list(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& per_provider);

}  // namespace bridge
