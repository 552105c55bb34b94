// Errors in the shape of the API a path belongs to: OpenAI's
// {"error": {"message", "type", "param", "code"}} for chat completions,
// Responses, embeddings and models, Anthropic's
// {"type": "error", "error": {"type", "message"}} for messages and
// count_tokens. Each carries the HTTP status the error stands for and, when
// the provider asked for a pause, Retry-After.
#pragma once

#include <optional>
#include <string_view>

#include "bridge/openai_shape.h"
#include "client/frame_exchange.h"

struct json_object;

namespace bridge {

enum class api_family { openai, anthropic };

// `code` overrides OpenAI's code for the status; Anthropic's shape has none.
[[nodiscard]] http_answer api_error(api_family family, int status, std::string_view message,
                                    const char* code = nullptr);

// The status the bridge answers for a provider's: the ones OpenAI's clients
// tell apart pass through (400, 401, 402, 403, 404, 409, 422, 429, 503,
// 504), other refusals are 400, and other server errors and transfers that
// got no answer at all (0) are 502.
[[nodiscard]] int client_status_for(int provider_status);

// OpenAI's error type for a status the bridge answers.
[[nodiscard]] const char* error_type_for(int status);

// Anthropic's error type for a status.
[[nodiscard]] const char* anthropic_error_type_for(int status);

// A frame the daemon sends instead of an answer: the format's own error
// object carrying {"divavo": {"status_code", "retry_after"?}}, or the
// daemon's {"error": "text", "status_code", "retry_after"?}. Nullopt for
// any other frame.
[[nodiscard]] std::optional<http_answer> daemon_error_answer(api_family family, json_object* frame);

// The answer when no reply came from the daemon at all, in the family's
// shape; nullopt when the exchange succeeded.
[[nodiscard]] std::optional<http_answer> exchange_failure_answer(api_family family,
                                                                 const client_tool::exchange_result& exchange);

}  // namespace bridge
