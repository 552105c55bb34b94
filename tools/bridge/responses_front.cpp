#include "bridge/responses_front.h"

#include "bridge/format_reply.h"
#include "bridge/front_request.h"
#include "bridge/retry_asks.h"

namespace bridge {
namespace {

constexpr const char* k_keeps_no_responses =
    "divavo keeps no responses: send the whole conversation in 'input' (with 'store': false) instead of referring "
    "to an earlier response";

}  // namespace

front_call responses_front(const front_request& request, const front_context& context) {
  constexpr api_family family = api_family::openai;
  parsed_body body = parse_body(request.body, family);
  if (body.refusal) return answered(std::move(*body.refusal));
  json_object* previous = member(body.json.get(), "previous_response_id");
  if (previous != nullptr && !json_object_is_type(previous, json_type_null)) {
    return answered(api_error(family, 400, std::string(k_keeps_no_responses) + " ('previous_response_id')",
                              "previous_response_not_found"));
  }
  model_target target = resolve_model(body.json.get(), family);
  if (target.refusal) return answered(std::move(*target.refusal));
  frame_members members;
  members.format = "responses";
  members.full = true;
  return ask_daemon(body.json.get(), target, std::move(members), family, context,
                    std::make_unique<format_reply>(answer_format::responses,
                                                   json_object_get_boolean(member(body.json.get(), "stream"))),
                    &request);
}

front_call stored_response_front(const front_request& request, const front_context&) {
  return answered(api_error(api_family::openai, 400,
                            std::string(k_keeps_no_responses) + " (asked for '" + std::string(request.id) + "')",
                            "response_not_found"));
}

}  // namespace bridge
