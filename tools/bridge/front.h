// A front: what serves one API on one path. It reads the HTTP request and
// says what to do with it: answer at once (a refusal), ask the daemon one
// frame request and hand its reply frames to a reader, or list models.
// Fronts are pure, so each is tested in-process; the HTTP server only
// carries out what they say.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/api_errors.h"
#include "bridge/chat_reply.h"
#include "bridge/openai_shape.h"

namespace bridge {

struct front_request {
  std::string_view method;
  std::string_view path;  // without the query
  std::string_view id;    // the {id} of a path that ends in one
  std::string body;
  // A request header's value, or null when it was not sent.
  std::function<const char*(const char* name)> header = [](const char*) -> const char* { return nullptr; };
};

struct front_context {
  key_finder find_key;
  std::string completion_id;  // for answers the bridge names itself
  std::time_t now = 0;
};

// What the models front asks for: the whole list, or the one model `id`.
struct model_query {
  std::optional<std::string> id;
};

struct front_call {
  std::optional<http_answer> answer;  // set: answer this at once
  std::optional<model_query> models;  // set: answer from the model lists
  std::string frame_request;          // otherwise: ask the daemon this
  std::unique_ptr<chat_reply> reader; // and turn its frames into HTTP with this
};

using front_fn = front_call (*)(const front_request& request, const front_context& context);

// The answer a front gives at once.
[[nodiscard]] inline front_call answered(http_answer answer) {
  front_call call;
  call.answer = std::move(answer);
  return call;
}

}  // namespace bridge
