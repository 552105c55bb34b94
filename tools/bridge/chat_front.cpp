#include "bridge/chat_front.h"

#include "bridge/format_reply.h"
#include "bridge/front_request.h"
#include "bridge/retry_asks.h"

namespace bridge {
namespace {

front_call plain_chat(const front_request& request, const front_context& context) {
  chat_call chat = prepare_chat(request.body, context.find_key);
  if (chat.refusal) return answered(std::move(*chat.refusal));
  front_call call;
  call.frame_request = std::move(chat.frame_request);
  call.reader = plain_reply_reader(std::move(chat), context.completion_id, context.now);
  return call;
}

}  // namespace

front_call chat_front(const front_request& request, const front_context& context) {
  constexpr api_family family = api_family::openai;
  parsed_body body = parse_body(request.body, family);
  if (body.refusal) return answered(std::move(*body.refusal));
  // "a/x, b/y": the first answers, the others are its fallbacks.
  std::vector<std::string> listed;
  if (json_object* model = member(body.json.get(), "model");
      json_object_is_type(model, json_type_string) && std::string_view(json_object_get_string(model)).find(',') !=
                                                         std::string_view::npos) {
    listed = split_model_list(json_object_get_string(model));
    if (!listed.empty()) {
      json_object_object_add(body.json.get(), "model", json_object_new_string(listed.front().c_str()));
      listed.erase(listed.begin());
    }
  }
  if (std::optional<http_answer> refusal = chat_refusal(body.json.get())) return answered(std::move(*refusal));
  model_target target = resolve_model(body.json.get(), family);
  retry_asks asks;
  if (const char* retries = request.header("x-divavo-retries")) asks.retries = retries;
  if (const char* fallback = request.header("x-divavo-fallback")) asks.fallback = fallback;
  const bool asks_retries = asks.retries || asks.fallback || !listed.empty();
  if (!answers_in_full(target.provider)) {
    if (asks_retries)
      return answered(api_error(family, 400, "retries and fallbacks need a provider that answers in full (an HTTP "
                                             "provider, not '" + target.provider + "')"));
    return plain_chat(request, context);
  }
  if (target.refusal) return answered(std::move(*target.refusal));
  if (asks_retries) {
    if (std::optional<std::string> why = add_retry_members(body.json.get(), asks, listed, context.find_key))
      return answered(api_error(family, 400, *why));
  }
  frame_members members;
  members.format = "openai";
  members.full = true;
  json_object* json = body.json.get();
  return ask_daemon(json, target, std::move(members), family, context,
                    std::make_unique<format_reply>(
                        answer_format::openai, json_object_get_boolean(member(json, "stream")),
                        json_object_get_boolean(member(member(json, "stream_options"), "include_usage"))));
}

}  // namespace bridge
