#include "bridge/api_errors.h"

#include "bridge/json_text.h"

namespace bridge {
namespace {

bool is_int(json_object* o) { return o != nullptr && json_object_is_type(o, json_type_int); }
bool is_string(json_object* o) { return o != nullptr && json_object_is_type(o, json_type_string); }
std::string text_of(json_object* o) { return is_string(o) ? string_of(o) : std::string(); }

void add_retry_after(http_answer& answer, json_object* seconds) {
  if (is_int(seconds) && json_object_get_int64(seconds) >= 0)
    answer.headers.emplace_back("Retry-After", std::to_string(json_object_get_int64(seconds)));
}

}  // namespace

int client_status_for(int provider_status) {
  switch (provider_status) {
    case 400: case 401: case 402: case 403: case 404: case 409: case 422: case 429: case 503: case 504:
      return provider_status;
    default:
      return provider_status >= 400 && provider_status < 500 ? 400 : 502;
  }
}

const char* error_type_for(int status) {
  switch (status) {
    case 401: return "authentication_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 429: return "rate_limit_error";
    default: return status >= 500 ? "api_error" : "invalid_request_error";
  }
}

const char* anthropic_error_type_for(int status) {
  switch (status) {
    case 401: return "authentication_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 413: return "request_too_large";
    case 429: return "rate_limit_error";
    case 503: case 529: return "overloaded_error";
    default: return status >= 500 ? "api_error" : "invalid_request_error";
  }
}

http_answer api_error(api_family family, int status, std::string_view message, const char* code) {
  if (family == api_family::openai) return error_answer(status, message, code);
  JsonPtr error(json_object_new_object());
  json_object_object_add(error.get(), "type", json_object_new_string(anthropic_error_type_for(status)));
  json_object_object_add(error.get(), "message", new_string(message));
  JsonPtr root(json_object_new_object());
  json_object_object_add(root.get(), "type", json_object_new_string("error"));
  json_object_object_add(root.get(), "error", error.release());
  http_answer answer;
  answer.status = status;
  answer.body = to_text(root.get());
  return answer;
}

std::optional<http_answer> daemon_error_answer(api_family family, json_object* frame) {
  json_object* divavo = member(frame, "divavo");
  json_object* error = member(frame, "error");
  json_object* status = member(divavo, "status_code");
  json_object* retry_after = member(divavo, "retry_after");
  if (!is_int(status)) {
    // The daemon's own refusal, in no API's shape.
    status = member(frame, "status_code");
    retry_after = member(frame, "retry_after");
    if (!is_int(status) || !is_string(error)) return std::nullopt;
  }
  const int provider_status = static_cast<int>(json_object_get_int64(status));
  // Read now: the member goes before the frame is handed on.
  json_object* pause = is_int(retry_after) ? json_object_new_int64(json_object_get_int64(retry_after)) : nullptr;
  JsonPtr pause_owner(pause);
  // Anthropic's 529 (overloaded) means something to its clients.
  const int answer_status =
      family == api_family::anthropic && provider_status == 529 ? 529 : client_status_for(provider_status);
  http_answer answer;
  // A refusal in words only, or a Responses stream's error event ({"type":
  // "error", "code", "message", "param"}): the error object is written here,
  // with the type that fits the status.
  const bool error_event = text_of(member(frame, "type")) == "error" && error == nullptr;
  if (is_string(error) || error_event) {
    const std::string message = is_string(error) ? string_of(error) : text_of(member(frame, "message"));
    json_object* code = member(frame, "code");
    answer = api_error(family, answer_status, message, is_string(code) ? json_object_get_string(code) : nullptr);
    if (family == api_family::openai) {
      JsonPtr body = parse_whole(answer.body);
      json_object_object_add(member(body.get(), "error"), "type", json_object_new_string(error_type_for(answer_status)));
      answer.body = to_text(body.get());
    }
  } else {
    // Already in the API's shape: handed on without divavo's member.
    json_object_object_del(frame, "divavo");
    answer.status = answer_status;
    answer.body = to_text(frame);
  }
  add_retry_after(answer, pause);
  return answer;
}

std::optional<http_answer> exchange_failure_answer(api_family family, const client_tool::exchange_result& exchange) {
  std::optional<http_answer> answer = daemon_failure_answer(exchange);
  if (!answer || family == api_family::openai) return answer;
  // The same status and words, in Anthropic's shape.
  JsonPtr body = parse_whole(answer->body);
  http_answer shaped = api_error(family, answer->status, text_of(member(member(body.get(), "error"), "message")));
  shaped.headers = std::move(answer->headers);
  return shaped;
}

}  // namespace bridge
