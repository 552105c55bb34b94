#include "bridge/front_request.h"

#include "bridge/front.h"
#include "bridge/retry_asks.h"
#include "keys/provider_names.h"

namespace bridge {

parsed_body parse_body(std::string_view body, api_family family) {
  parsed_body parsed;
  parsed.json = parse_whole(body);
  if (parsed.json == nullptr) {
    parsed.refusal = api_error(family, 400, "the request body is not JSON");
  } else if (!json_object_is_type(parsed.json.get(), json_type_object)) {
    parsed.refusal = api_error(family, 400, "the request body is not a JSON object");
  }
  return parsed;
}

model_target resolve_model(json_object* body, api_family family) {
  model_target target;
  json_object* model = member(body, "model");
  if (model == nullptr || !json_object_is_type(model, json_type_string) || json_object_get_string_len(model) == 0) {
    target.refusal = api_error(family, 400, "'model' must be a string: PROVIDER/MODEL, or PROVIDER for its default model");
    return target;
  }
  const std::string name = string_of(model);
  const size_t slash = name.find('/');
  target.provider = name.substr(0, slash);
  if (slash != std::string::npos) target.model = name.substr(slash + 1);
  if (slash == std::string::npos && family == api_family::anthropic && !divavo_keys::is_known_provider(name)) {
    if (name.starts_with("claude-")) {
      target.provider = "anthropic";
      target.model = name;
      return target;
    }
    target.refusal = api_error(family, 404, "model '" + name + "' not found: name it PROVIDER/MODEL, e.g. "
                                           "anthropic/claude-sonnet-4-5 or ollama/qwen3:8b");
    return target;
  }
  if (!divavo_keys::is_known_provider(target.provider)) {
    target.refusal = api_error(family, family == api_family::anthropic ? 404 : 400,
                               "unknown provider '" + target.provider + "' in model '" + name +
                                   "': use PROVIDER/MODEL, e.g. openai/gpt-4o or ollama/llama3:8b");
    return target;
  }
  if (!divavo_keys::answers_in_full(target.provider)) {
    target.refusal = api_error(family, 400, "'" + target.provider +
                                                "' answers chat completions only: use POST /v1/chat/completions");
  }
  return target;
}

bool is_daemon_member(std::string_view name) {
  return name == "provider" || name == "token" || name == "reply" || name == "format" || name == "kind" ||
         name == "headers" || name == "list_models" || name == "command";
}

frame_text frame_request_for(json_object* body, const model_target& target, frame_members members,
                             api_family family) {
  JsonPtr frame(json_object_new_object());
  if (members.kind != nullptr) json_object_object_add(frame.get(), "kind", json_object_new_string(members.kind));
  json_object_object_add(frame.get(), "provider", new_string(target.provider));
  if (!target.model.empty()) json_object_object_add(frame.get(), "model", new_string(target.model));
  if (members.full) json_object_object_add(frame.get(), "reply", json_object_new_string("full"));
  if (members.format != nullptr) json_object_object_add(frame.get(), "format", json_object_new_string(members.format));
  json_object_object_foreach(body, name, value) {
    if (is_daemon_member(name) || std::string_view(name) == "model") continue;
    json_object_object_add(frame.get(), name, json_object_get(value));
  }
  if (members.headers) json_object_object_add(frame.get(), "headers", members.headers.release());
  if (members.key) json_object_object_add(frame.get(), "token", new_string(*members.key));
  frame_text out;
  out.text = to_text(frame.get());
  if (out.text.size() > members.max_len) {
    out.text.clear();
    out.refusal = api_error(family, 413, "the request is larger than divavo accepts (" +
                                             std::to_string(members.max_len) + " bytes)");
  }
  return out;
}

std::optional<http_answer> add_key(const model_target& target, const front_context& context, api_family family,
                                   frame_members& members) {
  divavo_keys::key_lookup key = context.find_key(target.provider);
  if (!key.error.empty()) return api_error(family, 500, "the bridge cannot read its keys file: " + key.error);
  members.key = std::move(key.key);
  return std::nullopt;
}

front_call ask_daemon(json_object* body, const model_target& target, frame_members members, api_family family,
                      const front_context& context, std::unique_ptr<chat_reply> reader,
                      const front_request* retry_headers_of) {
  if (auto refusal = add_key(target, context, family, members)) return answered(std::move(*refusal));
  frame_text frame = frame_request_for(body, target, std::move(members), family);
  if (frame.refusal) return answered(std::move(*frame.refusal));
  if (retry_headers_of != nullptr) {
    if (auto why = add_retry_headers(frame.text, retry_headers_of->header, context.find_key))
      return answered(api_error(family, 400, *why));
  }
  front_call call;
  call.frame_request = std::move(frame.text);
  call.reader = std::move(reader);
  return call;
}

}  // namespace bridge
