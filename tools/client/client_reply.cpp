#include "client/client_reply.h"

#include "owned_memory.h"

#include <json-c/json.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace client_tool {
namespace {

// The daemon's text for a provider that answered with an "error" member.
constexpr std::string_view k_provider_error_prefix = "Provider Error: ";

// The whole reply as one JSON value, or null when it is not JSON (a
// companion daemon's or the hosted service's bytes need not be).
JsonPtr parse_whole(const std::string& text) {
  json_tokener* tok = json_tokener_new();
  if (tok == nullptr) return nullptr;
  // The terminating NUL is parsed too, so that a bare literal is complete;
  // a NUL inside the reply ends the parse early and fails the check below.
  JsonPtr value(json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size() + 1)));
  bool complete = json_tokener_get_error(tok) == json_tokener_success &&
                  text.find_first_not_of(" \t\r\n", json_tokener_get_parse_end(tok)) == std::string::npos;
  json_tokener_free(tok);
  if (!complete) value.reset();
  return value;
}

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

std::string with_newline(std::string text) {
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

// The "error" member's text: a string as itself, anything else as JSON.
std::string error_text(json_object* error) {
  if (json_object_is_type(error, json_type_string)) {
    return std::string(json_object_get_string(error),
                       static_cast<size_t>(json_object_get_string_len(error)));
  }
  return json_object_to_json_string_ext(error, JSON_C_TO_STRING_SPACED | JSON_C_TO_STRING_NOSLASHESCAPE);
}

// An embeddings object's vectors, one JSON line each in the inputs' order
// (by "index"), the numbers as the provider wrote them; the reply as
// received when it has no "data" array.
reply_outcome embedding_lines(json_object* root, reply_outcome o) {
  json_object* data = nullptr;
  if (!json_object_object_get_ex(root, "data", &data) || !json_object_is_type(data, json_type_array)) return o;
  const size_t n = json_object_array_length(data);
  std::vector<std::pair<int64_t, json_object*>> vectors;
  for (size_t i = 0; i < n; ++i) {
    json_object* item = json_object_array_get_idx(data, i);
    json_object* index = nullptr;
    json_object* embedding = nullptr;
    json_object_object_get_ex(item, "index", &index);
    json_object_object_get_ex(item, "embedding", &embedding);
    vectors.emplace_back(json_object_is_type(index, json_type_int) ? json_object_get_int64(index)
                                                                   : static_cast<int64_t>(i),
                         embedding);
  }
  std::stable_sort(vectors.begin(), vectors.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  o.out.clear();
  for (const auto& [index, embedding] : vectors) {
    (void)index;
    o.out += json_object_to_json_string_ext(embedding, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    o.out += '\n';
  }
  return o;
}

}  // namespace

reply_outcome interpret_reply(request_kind kind, const std::string& reply, bool json_output) {
  reply_outcome o;
  o.out = with_newline(reply);  // the fallback: the reply as received
  JsonPtr value = parse_whole(reply);
  json_object* root = value.get();
  if (root == nullptr || !json_object_is_type(root, json_type_object)) return o;

  // Failures: an "error" member, or the daemon's content text for a
  // provider's refusal (a bad key, an unknown model), which a script must be
  // able to tell from an answer. Both keep the raw reply for --json.
  json_object* error = nullptr;
  json_object* member = nullptr;
  std::optional<std::string> failure;
  std::string content;
  bool has_content = false;
  if (json_object_object_get_ex(root, "error", &error) && error != nullptr) {
    failure = error_text(error);
  } else if (kind == request_kind::chat && json_object_object_get_ex(root, "content", &member) &&
             json_object_is_type(member, json_type_string)) {
    content.assign(json_object_get_string(member), static_cast<size_t>(json_object_get_string_len(member)));
    has_content = true;
    if (std::string_view(content).starts_with(k_provider_error_prefix)) failure = content;
  }
  if (failure) {
    o.exit_code = k_exit_error_reply;
    o.err_line = "divavo-client: " + one_line(*failure);
    if (!json_output) o.out.clear();
    return o;
  }
  if (json_output) return o;
  if (kind == request_kind::embed) return embedding_lines(root, std::move(o));
  if (has_content) {
    o.out = with_newline(std::move(content));
    return o;
  }
  if (kind == request_kind::list_models && json_object_object_get_ex(root, "models", &member) &&
      json_object_is_type(member, json_type_array)) {
    o.out.clear();
    const size_t n = json_object_array_length(member);
    for (size_t i = 0; i < n; ++i) {
      json_object* model = json_object_array_get_idx(member, i);
      o.out += json_object_is_type(model, json_type_string) ? json_object_get_string(model)
                                                             : json_object_to_json_string(model);
      o.out += '\n';
    }
    return o;
  }
  return o;
}

namespace {

std::string string_member(json_object* object, const char* name) {
  json_object* m = nullptr;
  if (!json_object_object_get_ex(object, name, &m) || !json_object_is_type(m, json_type_string)) return {};
  return std::string(json_object_get_string(m), static_cast<size_t>(json_object_get_string_len(m)));
}

}  // namespace

full_frame read_full_frame(const std::string& payload) {
  full_frame f;
  JsonPtr value = parse_whole(payload);
  json_object* root = value.get();
  json_object* member = nullptr;
  if (root != nullptr && json_object_is_type(root, json_type_object)) {
    if (json_object_object_get_ex(root, "delta", &member)) {
      f.delta = string_member(root, "delta");
      return f;
    }
    if (json_object_object_get_ex(root, "tool_call", &member)) return f;
    if (json_object_object_length(root) == 1 && json_object_object_get_ex(root, "waiting", &member) &&
        json_object_is_type(member, json_type_string)) {
      f.waiting_for = json_object_get_string(member);
      return f;
    }
    if (json_object_object_length(root) == 1 && json_object_object_get_ex(root, "waited_ms", &member)) {
      f.wait_over = true;
      return f;
    }
  }
  // The reply with its finish reason, an error, or something unforeseen:
  // nothing follows it.
  f.last = true;
  return f;
}

reply_outcome interpret_full_reply(const std::string& reply, bool json_output, bool text_streamed) {
  reply_outcome o = interpret_reply(request_kind::chat, reply, json_output);
  if (o.exit_code != k_exit_ok || json_output) return o;
  JsonPtr value = parse_whole(reply);
  json_object* root = value.get();
  if (root == nullptr || !json_object_is_type(root, json_type_object)) return o;

  const std::string content = string_member(root, "content");  // null when only tools were called
  if (text_streamed) {
    o.out = content.empty() || content.back() == '\n' ? "" : "\n";
  } else {
    o.out = content.empty() ? "" : with_newline(content);
  }
  std::string notes;
  auto note = [&notes](const std::string& line) {
    if (!notes.empty()) notes += '\n';
    notes += "divavo-client: " + one_line(line);
  };
  json_object* calls = nullptr;
  if (json_object_object_get_ex(root, "tool_calls", &calls) && json_object_is_type(calls, json_type_array)) {
    for (size_t i = 0; i < json_object_array_length(calls); ++i) {
      json_object* function = nullptr;
      json_object_object_get_ex(json_object_array_get_idx(calls, i), "function", &function);
      note("tool call: " + string_member(function, "name") + " " + string_member(function, "arguments"));
    }
  }
  if (string_member(root, "finish_reason") == "length") note("answer cut at the token limit");
  o.err_line = std::move(notes);
  return o;
}

}  // namespace client_tool
