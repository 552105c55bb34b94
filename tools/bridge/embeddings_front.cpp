#include "bridge/embeddings_front.h"

#include "bridge/format_reply.h"
#include "bridge/front_request.h"

namespace bridge {

front_call embeddings_front(const front_request& request, const front_context& context) {
  constexpr api_family family = api_family::openai;
  parsed_body body = parse_body(request.body, family);
  if (body.refusal) return answered(std::move(*body.refusal));
  model_target target = resolve_model(body.json.get(), family);
  if (target.refusal) return answered(std::move(*target.refusal));
  frame_members members;
  members.kind = "embeddings";
  members.max_len = k_max_embeddings_body_len;
  return ask_daemon(body.json.get(), target, std::move(members), family, context,
                    std::make_unique<format_reply>(answer_format::openai, false));
}

}  // namespace bridge
