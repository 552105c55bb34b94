// POST /v1/responses: OpenAI's Responses API, asked of the daemon in the
// Responses format, whole or streamed. divavo keeps no responses, so
// GET /v1/responses/{id} and "previous_response_id" are refused with a 400
// that says what to send instead.
#pragma once

#include "bridge/front.h"

namespace bridge {

[[nodiscard]] front_call responses_front(const front_request& request, const front_context& context);
[[nodiscard]] front_call stored_response_front(const front_request& request, const front_context& context);

}  // namespace bridge
