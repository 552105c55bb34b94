#include "bridge/count_tokens_front.h"

#include "bridge/format_reply.h"
#include "bridge/front_request.h"
#include "bridge/messages_front.h"

namespace bridge {

front_call count_tokens_front(const front_request& request, const front_context& context) {
  constexpr api_family family = api_family::anthropic;
  parsed_body body = parse_body(request.body, family);
  if (body.refusal) return answered(std::move(*body.refusal));
  model_target target = resolve_model(body.json.get(), family);
  if (target.refusal) return answered(std::move(*target.refusal));
  frame_members members;
  members.kind = "count_tokens";
  members.format = "anthropic";
  members.headers = anthropic_headers_of(request);
  return ask_daemon(body.json.get(), target, std::move(members), family, context,
                    std::make_unique<format_reply>(answer_format::anthropic, false));
}

}  // namespace bridge
