#include "bridge/messages_front.h"

#include "bridge/format_reply.h"
#include "bridge/front_request.h"
#include "bridge/retry_asks.h"

namespace bridge {

JsonPtr anthropic_headers_of(const front_request& request) {
  JsonPtr headers;
  for (const char* name : {"anthropic-version", "anthropic-beta"}) {
    const char* value = request.header(name);
    if (value == nullptr) continue;
    if (!headers) headers.reset(json_object_new_object());
    json_object_object_add(headers.get(), name, json_object_new_string(value));
  }
  return headers;
}

front_call messages_front(const front_request& request, const front_context& context) {
  constexpr api_family family = api_family::anthropic;
  parsed_body body = parse_body(request.body, family);
  if (body.refusal) return answered(std::move(*body.refusal));
  model_target target = resolve_model(body.json.get(), family);
  if (target.refusal) return answered(std::move(*target.refusal));
  frame_members members;
  members.format = "anthropic";
  members.full = true;
  members.headers = anthropic_headers_of(request);
  return ask_daemon(body.json.get(), target, std::move(members), family, context,
                    std::make_unique<format_reply>(answer_format::anthropic,
                                                   json_object_get_boolean(member(body.json.get(), "stream"))),
                    &request);
}

}  // namespace bridge
