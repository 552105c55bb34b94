// GET /v1/models and GET /v1/models/{id}: the models of the providers named
// with --models-from, as their servers list them (model_directory.h keeps
// the lists), in OpenAI's shape with ids PROVIDER/MODEL.
#pragma once

#include <string>
#include <vector>

#include "bridge/front.h"
#include "bridge/model_directory.h"

namespace bridge {

[[nodiscard]] front_call models_front(const front_request& request, const front_context& context);
[[nodiscard]] front_call model_front(const front_request& request, const front_context& context);

// The answer to `query` from the lists. One model of a provider that was not
// listed is taken on trust (the bridge cannot check it without asking); one
// that a listed provider does not have is not found.
[[nodiscard]] http_answer models_answer(const model_query& query, const model_directory::listing& listing);

// Several rows can name one local server (llamacpp, mlx and localai all
// default to port 8080): each server is listed once, under the first of its
// rows in `providers`.
[[nodiscard]] std::vector<std::string> one_row_per_server(const std::vector<std::string>& providers);

}  // namespace bridge
