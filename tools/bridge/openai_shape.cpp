#include "bridge/openai_shape.h"

#include <memory>

#include "bridge/json_text.h"
#include "keys/provider_names.h"

namespace bridge {
namespace {

constexpr std::string_view k_provider_error_prefix = "Provider Error: ";
constexpr const char* k_too_large_text = "the request is larger than divavo accepts (10485760 bytes)";

chat_call refused(int status, std::string_view message) {
  chat_call call;
  call.refusal = error_answer(status, message);
  return call;
}

// "n" left out, null, or 1 in any number form (1.0 and 1e0 too). Any other
// value would be passed on, and the provider bills every choice it makes
// while the reply carries one.
bool asks_one_choice(json_object* n) {
  if (n == nullptr) return true;
  if (json_object_is_type(n, json_type_int)) return json_object_get_int64(n) == 1;
  if (json_object_is_type(n, json_type_double)) return json_object_get_double(n) == 1.0;
  return false;
}

chat_outcome failed(int status, std::string_view message) {
  chat_outcome outcome;
  outcome.failure = error_answer(status, message);
  return outcome;
}

// An OpenAI "usage" object with both counts, total_tokens added when missing.
std::optional<std::string> usage_of(json_object* usage) {
  json_object* in = member(usage, "prompt_tokens");
  json_object* out = member(usage, "completion_tokens");
  if (in == nullptr || out == nullptr || !json_object_is_type(in, json_type_int) ||
      !json_object_is_type(out, json_type_int)) {
    return std::nullopt;
  }
  if (member(usage, "total_tokens") == nullptr) {
    json_object_object_add(usage, "total_tokens",
                           json_object_new_int64(json_object_get_int64(in) + json_object_get_int64(out)));
  }
  return to_text(usage);
}

JsonPtr completion_base(const chat_call& call, std::string_view id, std::time_t created, const char* object) {
  JsonPtr o(json_object_new_object());
  json_object_object_add(o.get(), "id", new_string(id));
  json_object_object_add(o.get(), "object", json_object_new_string(object));
  json_object_object_add(o.get(), "created", json_object_new_int64(created));
  json_object_object_add(o.get(), "model", new_string(call.model_label));
  return o;
}

JsonPtr parsed_usage(const chat_outcome& outcome) {
  return outcome.usage_json ? parse_whole(*outcome.usage_json) : nullptr;
}

}  // namespace

http_answer error_answer(int status, std::string_view message, const char* code_override) {
  const char* type = "invalid_request_error";
  const char* code = nullptr;
  switch (status) {
    case 401: code = "invalid_api_key"; break;
    case 404: code = "unknown_url"; break;
    case 405: code = "method_not_allowed"; break;
    case 413: code = "request_too_large"; break;
    case 502: type = "api_error"; code = "provider_error"; break;
    case 503: type = "api_error"; code = "divavo_not_running"; break;
    case 504: type = "api_error"; code = "timeout"; break;
    default:
      if (status >= 500) type = "api_error";
      break;
  }
  if (code_override != nullptr) code = code_override;
  JsonPtr error(json_object_new_object());
  json_object_object_add(error.get(), "message", new_string(message));
  json_object_object_add(error.get(), "type", json_object_new_string(type));
  json_object_object_add(error.get(), "param", nullptr);
  json_object_object_add(error.get(), "code", code != nullptr ? json_object_new_string(code) : nullptr);
  JsonPtr root(json_object_new_object());
  json_object_object_add(root.get(), "error", error.release());
  http_answer answer;
  answer.status = status;
  answer.body = to_text(root.get());
  return answer;
}

std::optional<http_answer> daemon_failure_answer(const client_tool::exchange_result& r) {
  using client_tool::exchange_status;
  switch (r.status) {
    case exchange_status::ok:
      return std::nullopt;
    case exchange_status::not_running:
      return error_answer(503, "divavo is not running: start it with 'systemctl --user start divavo' or by running "
                               "'divavo'");
    case exchange_status::connect_failed:
      return error_answer(503, "cannot connect to divavo: " + r.detail);
    case exchange_status::foreign_listener:
      return error_answer(503, "the bridge refuses divavo's socket: " + r.detail);
    case exchange_status::request_too_large:
      return error_answer(413, k_too_large_text);
    case exchange_status::closed_without_reply:
      return error_answer(502, "divavo closed the connection without a reply");
    case exchange_status::truncated_reply:
      return error_answer(502, "divavo closed the connection in the middle of its reply (" + r.detail + ")");
    case exchange_status::timed_out:
      return error_answer(504, "no reply from divavo within the time limit");
    case exchange_status::io_error:
      return error_answer(502, "talking to divavo failed: " + r.detail);
  }
  return error_answer(502, "talking to divavo failed");
}

std::optional<http_answer> chat_refusal(json_object* request) {
  json_object* model = member(request, "model");
  if (model == nullptr || !json_object_is_type(model, json_type_string) || json_object_get_string_len(model) == 0) {
    return error_answer(400, "'model' must be a string: PROVIDER/MODEL, or PROVIDER for its default model");
  }
  json_object* messages = member(request, "messages");
  if (messages == nullptr || !json_object_is_type(messages, json_type_array)) {
    return error_answer(400, "'messages' must be an array of messages");
  }
  const std::string label = string_of(model);
  const std::string provider = label.substr(0, label.find('/'));
  if (!divavo_keys::is_known_provider(provider)) {
    return error_answer(400, "unknown provider '" + provider + "' in model '" + label +
                                 "': use PROVIDER/MODEL, e.g. openai/gpt-4o or ollama/llama3:8b");
  }
  json_object* n = member(request, "n");
  if (!asks_one_choice(n)) {
    const std::string asked = json_object_is_type(n, json_type_int) && json_object_get_int64(n) > 1
                                  ? "asks for " + to_text(n) + " choices"
                                  : "is " + to_text(n);
    return error_answer(400, "'n' " + asked + ", but divavo returns one choice: leave 'n' out or set it to 1");
  }
  return std::nullopt;
}

chat_call prepare_chat(std::string_view body, const key_finder& find_key) {
  JsonPtr request = parse_whole(body);
  if (request == nullptr) return refused(400, "the request body is not JSON");
  if (!json_object_is_type(request.get(), json_type_object)) return refused(400, "the request body is not a JSON object");
  if (std::optional<http_answer> refusal = chat_refusal(request.get())) {
    chat_call call;
    call.refusal = std::move(refusal);
    return call;
  }

  chat_call call;
  call.model_label = string_of(member(request.get(), "model"));
  const size_t slash = call.model_label.find('/');
  call.provider = call.model_label.substr(0, slash);
  std::string model_name = slash == std::string::npos ? std::string() : call.model_label.substr(slash + 1);
  json_object* stream = member(request.get(), "stream");
  call.stream = stream != nullptr && json_object_get_boolean(stream);
  call.include_usage = json_object_get_boolean(member(member(request.get(), "stream_options"), "include_usage"));

  divavo_keys::key_lookup key = find_key(call.provider);
  if (!key.error.empty()) return refused(500, "the bridge cannot read its keys file: " + key.error);

  JsonPtr frame(json_object_new_object());
  json_object_object_add(frame.get(), "provider", new_string(call.provider));
  if (!model_name.empty()) json_object_object_add(frame.get(), "model", new_string(model_name));
  json_object_object_add(frame.get(), "messages", json_object_get(member(request.get(), "messages")));
  json_object_object_foreach(request.get(), name, value) {
    std::string_view m = name;
    // A plain reply is one frame, so the provider must not stream.
    // "provider", "list_models", "command" and "reply" would change what
    // the daemon does with the request.
    if (m == "model" || m == "messages" || m == "stream" || m == "stream_options" || m == "token" ||
        m == "provider" || m == "list_models" || m == "command" || m == "reply") {
      continue;
    }
    json_object_object_add(frame.get(), name, json_object_get(value));
  }
  if (key.key) json_object_object_add(frame.get(), "token", new_string(*key.key));
  call.frame_request = to_text(frame.get());
  if (call.frame_request.size() > k_max_body_len) {
    return refused(413, k_too_large_text);
  }
  return call;
}

chat_outcome interpret_chat_reply(const client_tool::exchange_result& exchange) {
  if (auto failure = daemon_failure_answer(exchange)) {
    chat_outcome outcome;
    outcome.failure = std::move(failure);
    return outcome;
  }
  JsonPtr reply = parse_whole(exchange.reply);
  chat_outcome outcome;
  if (reply == nullptr) {
    // A companion daemon's or the hosted service's bytes need not be JSON.
    outcome.content = exchange.reply;
    return outcome;
  }
  json_object* error = member(reply.get(), "error");
  if (error != nullptr) {
    return failed(502, json_object_is_type(error, json_type_string) ? string_of(error) : to_text(error));
  }
  json_object* content = member(reply.get(), "content");
  if (content != nullptr && json_object_is_type(content, json_type_string)) {
    outcome.content = string_of(content);
    // The daemon's text for a provider's refusal (a bad key, an unknown model).
    if (std::string_view(outcome.content).starts_with(k_provider_error_prefix)) return failed(502, outcome.content);
    return outcome;
  }
  // The hosted service's reply comes through unchanged, in the OpenAI shape.
  json_object* choices = member(reply.get(), "choices");
  if (choices != nullptr && json_object_is_type(choices, json_type_array) && json_object_array_length(choices) > 0) {
    json_object* first = json_object_array_get_idx(choices, 0);
    json_object* text = member(member(first, "message"), "content");
    outcome.content = text == nullptr ? std::string() : json_object_is_type(text, json_type_string) ? string_of(text) : to_text(text);
    json_object* finish = member(first, "finish_reason");
    if (finish != nullptr && json_object_is_type(finish, json_type_string)) outcome.finish_reason = string_of(finish);
    if (json_object* usage = member(reply.get(), "usage")) outcome.usage_json = usage_of(usage);
    return outcome;
  }
  return failed(502, "divavo's reply holds no answer: " + exchange.reply.substr(0, 200));
}

http_answer render_chat(const chat_call& call, const chat_outcome& outcome, std::string_view id, std::time_t created) {
  JsonPtr message(json_object_new_object());
  json_object_object_add(message.get(), "role", json_object_new_string("assistant"));
  json_object_object_add(message.get(), "content", new_string(outcome.content));
  JsonPtr choice(json_object_new_object());
  json_object_object_add(choice.get(), "index", json_object_new_int(0));
  json_object_object_add(choice.get(), call.stream ? "delta" : "message", message.release());
  json_object_object_add(choice.get(), "logprobs", nullptr);
  json_object_object_add(choice.get(), "finish_reason", new_string(outcome.finish_reason));
  JsonPtr choices(json_object_new_array());
  json_object_array_add(choices.get(), choice.release());

  http_answer answer;
  if (!call.stream) {
    JsonPtr completion = completion_base(call, id, created, "chat.completion");
    json_object_object_add(completion.get(), "choices", choices.release());
    if (JsonPtr usage = parsed_usage(outcome)) json_object_object_add(completion.get(), "usage", usage.release());
    answer.body = to_text(completion.get());
    return answer;
  }
  answer.content_type = "text/event-stream";
  JsonPtr chunk = completion_base(call, id, created, "chat.completion.chunk");
  json_object_object_add(chunk.get(), "choices", choices.release());
  answer.body = "data: " + to_text(chunk.get()) + "\n\n";
  if (call.include_usage) {
    // As OpenAI does: a last chunk with no choices and the usage (or null).
    JsonPtr usage_chunk = completion_base(call, id, created, "chat.completion.chunk");
    json_object_object_add(usage_chunk.get(), "choices", json_object_new_array());
    json_object_object_add(usage_chunk.get(), "usage", parsed_usage(outcome).release());
    answer.body += "data: " + to_text(usage_chunk.get()) + "\n\n";
  }
  answer.body += "data: [DONE]\n\n";
  return answer;
}

std::string model_list_request(std::string_view provider, const std::optional<std::string>& key) {
  JsonPtr request(json_object_new_object());
  json_object_object_add(request.get(), "provider", new_string(provider));
  json_object_object_add(request.get(), "list_models", json_object_new_boolean(1));
  if (key) json_object_object_add(request.get(), "token", new_string(*key));
  return to_text(request.get());
}

model_list_outcome interpret_model_list(const client_tool::exchange_result& exchange) {
  model_list_outcome outcome;
  using client_tool::exchange_status;
  if (exchange.status == exchange_status::not_running || exchange.status == exchange_status::connect_failed) {
    outcome.result = model_list_outcome::kind::daemon_down;
    return outcome;
  }
  if (exchange.status != exchange_status::ok) return outcome;
  JsonPtr reply = parse_whole(exchange.reply);
  json_object* models = member(reply.get(), "models");
  if (models == nullptr || !json_object_is_type(models, json_type_array)) return outcome;
  const size_t n = json_object_array_length(models);
  for (size_t i = 0; i < n; ++i) {
    json_object* model = json_object_array_get_idx(models, i);
    if (json_object_is_type(model, json_type_string)) outcome.models.push_back(string_of(model));
  }
  outcome.result = model_list_outcome::kind::listed;
  return outcome;
}

http_answer render_model_list(const std::vector<std::pair<std::string, std::vector<std::string>>>& per_provider) {
  JsonPtr data(json_object_new_array());
  for (const auto& [provider, models] : per_provider) {
    for (const std::string& model : models) {
      JsonPtr entry(json_object_new_object());
      json_object_object_add(entry.get(), "id", new_string(provider + "/" + model));
      json_object_object_add(entry.get(), "object", json_object_new_string("model"));
      json_object_object_add(entry.get(), "created", json_object_new_int(0));
      json_object_object_add(entry.get(), "owned_by", new_string(provider));
      json_object_array_add(data.get(), entry.release());
    }
  }
  JsonPtr root(json_object_new_object());
  json_object_object_add(root.get(), "object", json_object_new_string("list"));
  json_object_object_add(root.get(), "data", data.release());
  http_answer answer;
  answer.body = to_text(root.get());
  return answer;
}

}  // namespace bridge
