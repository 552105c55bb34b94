#include "bridge/full_reply.h"

#include <utility>

namespace bridge {
namespace {

JsonPtr chunk_base(const std::string& id, std::time_t created, const std::string& model) {
  JsonPtr o(json_object_new_object());
  json_object_object_add(o.get(), "id", new_string(id));
  json_object_object_add(o.get(), "object", json_object_new_string("chat.completion.chunk"));
  json_object_object_add(o.get(), "created", json_object_new_int64(created));
  json_object_object_add(o.get(), "model", new_string(model));
  return o;
}

std::string event(json_object* o) { return "data: " + to_text(o) + "\n\n"; }

bool is_int(json_object* o) { return o != nullptr && json_object_is_type(o, json_type_int); }
bool is_string(json_object* o) { return o != nullptr && json_object_is_type(o, json_type_string); }

// The daemon's usage counts in OpenAI's names; null when the reply has none.
JsonPtr openai_usage(json_object* usage) {
  json_object* in = member(usage, "token_in");
  json_object* out = member(usage, "token_out");
  if (!is_int(in) || !is_int(out)) return nullptr;
  JsonPtr u(json_object_new_object());
  json_object_object_add(u.get(), "prompt_tokens", json_object_new_int64(json_object_get_int64(in)));
  json_object_object_add(u.get(), "completion_tokens", json_object_new_int64(json_object_get_int64(out)));
  json_object_object_add(u.get(), "total_tokens",
                         json_object_new_int64(json_object_get_int64(in) + json_object_get_int64(out)));
  if (json_object* cached = member(usage, "token_cached"); is_int(cached)) {
    json_object* details = json_object_new_object();
    json_object_object_add(details, "cached_tokens", json_object_new_int64(json_object_get_int64(cached)));
    json_object_object_add(u.get(), "prompt_tokens_details", details);
  }
  if (json_object* reasoning = member(usage, "token_reasoning"); is_int(reasoning)) {
    json_object* details = json_object_new_object();
    json_object_object_add(details, "reasoning_tokens", json_object_new_int64(json_object_get_int64(reasoning)));
    json_object_object_add(u.get(), "completion_tokens_details", details);
  }
  return u;
}

const char* finish_reason_of(json_object* reply) {
  json_object* finish = member(reply, "finish_reason");
  return is_string(finish) ? json_object_get_string(finish) : "stop";
}

bool has_tool_calls(json_object* reply) {
  json_object* calls = member(reply, "tool_calls");
  return calls != nullptr && json_object_is_type(calls, json_type_array) && json_object_array_length(calls) > 0;
}

}  // namespace

int client_status_for(int provider_status) {
  switch (provider_status) {
    case 400: case 401: case 402: case 403: case 404: case 409: case 422: case 429: case 503: case 504:
      return provider_status;
    default:
      return provider_status >= 400 && provider_status < 500 ? 400 : 502;
  }
}

const char* error_type_for(int status) {
  switch (status) {
    case 401: return "authentication_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 429: return "rate_limit_error";
    default: return status >= 500 ? "api_error" : "invalid_request_error";
  }
}

http_answer provider_error_answer(int provider_status, std::string_view message, std::optional<long long> retry_after) {
  const int status = client_status_for(provider_status);
  const char* code = status == 401 ? "invalid_api_key" : status == 429 ? "rate_limit_exceeded" : "provider_error";
  JsonPtr error(json_object_new_object());
  json_object_object_add(error.get(), "message", new_string(message));
  json_object_object_add(error.get(), "type", json_object_new_string(error_type_for(status)));
  json_object_object_add(error.get(), "param", nullptr);
  json_object_object_add(error.get(), "code", json_object_new_string(code));
  JsonPtr root(json_object_new_object());
  json_object_object_add(root.get(), "error", error.release());
  http_answer answer;
  answer.status = status;
  answer.body = to_text(root.get());
  if (retry_after && *retry_after >= 0) answer.headers.emplace_back("Retry-After", std::to_string(*retry_after));
  return answer;
}

full_reply::full_reply(chat_call call, std::string id, std::time_t created)
    : call_(std::move(call)), id_(std::move(id)), created_(created) {}

void full_reply::add_chunk(reply_step& step, json_object* delta, const char* finish_reason) {
  JsonPtr choice(json_object_new_object());
  json_object_object_add(choice.get(), "index", json_object_new_int(0));
  json_object_object_add(choice.get(), "delta", delta);
  json_object_object_add(choice.get(), "logprobs", nullptr);
  json_object_object_add(choice.get(), "finish_reason",
                         finish_reason != nullptr ? json_object_new_string(finish_reason) : nullptr);
  JsonPtr choices(json_object_new_array());
  json_object_array_add(choices.get(), choice.release());
  JsonPtr chunk = chunk_base(id_, created_, call_.model_label);
  json_object_object_add(chunk.get(), "choices", choices.release());
  step.events += event(chunk.get());
}

// Most of a stream is text chunks, so their text is framed by the same
// bytes as add_chunk's object would give it (the head built once), instead
// of a dozen JSON objects made and serialised per chunk.
void full_reply::add_text_chunk(reply_step& step, json_object* text) {
  if (text_chunk_head_.empty()) {
    JsonPtr id(new_string(id_));
    JsonPtr model(new_string(call_.model_label));
    text_chunk_head_ = "data: {\"id\":" + to_text(id.get()) + ",\"object\":\"chat.completion.chunk\",\"created\":" +
                       std::to_string(static_cast<long long>(created_)) + ",\"model\":" + to_text(model.get()) +
                       ",\"choices\":[{\"index\":0,\"delta\":{\"content\":";
  }
  step.events += text_chunk_head_;
  step.events += to_text(text);
  step.events += "},\"logprobs\":null,\"finish_reason\":null}]}\n\n";
}

void full_reply::open(reply_step& step) {
  if (opened_) return;
  opened_ = true;
  step.open_stream = true;
  json_object* delta = json_object_new_object();
  json_object_object_add(delta, "role", json_object_new_string("assistant"));
  json_object_object_add(delta, "content", json_object_new_string(""));
  add_chunk(step, delta, nullptr);
}

void full_reply::add_tool_call_chunk(reply_step& step, long long index, json_object* id, json_object* name,
                                     json_object* arguments) {
  JsonPtr call(json_object_new_object());
  json_object_object_add(call.get(), "index", json_object_new_int64(index));
  json_object* function = json_object_new_object();
  // OpenAI names the call only in its first chunk; later ones add arguments.
  if (started_calls_.insert(index).second) {
    json_object_object_add(call.get(), "id", is_string(id) ? json_object_get(id) : json_object_new_string(""));
    json_object_object_add(call.get(), "type", json_object_new_string("function"));
    json_object_object_add(function, "name", is_string(name) ? json_object_get(name) : json_object_new_string(""));
  }
  json_object_object_add(function, "arguments",
                         is_string(arguments) ? json_object_get(arguments) : json_object_new_string(""));
  json_object_object_add(call.get(), "function", function);
  json_object* calls = json_object_new_array();
  json_object_array_add(calls, call.release());
  json_object* delta = json_object_new_object();
  json_object_object_add(delta, "tool_calls", calls);
  add_chunk(step, delta, nullptr);
}

reply_step full_reply::error_step(http_answer answer) {
  reply_step step;
  step.last = true;
  if (!opened_) {
    step.answer = std::move(answer);
    return step;
  }
  // Mid-stream the status is long sent: the error travels as an event, and
  // the missing [DONE] tells the client the answer is incomplete.
  step.events = "data: " + answer.body + "\n\n";
  return step;
}

reply_step full_reply::on_failure(const client_tool::exchange_result& failure) {
  std::optional<http_answer> answer = daemon_failure_answer(failure);
  if (!answer) answer = error_answer(502, "divavo ended its reply without the answer's last frame");
  return error_step(std::move(*answer));
}

reply_step full_reply::on_frame(std::string_view payload) {
  JsonPtr frame = parse_whole(payload);
  if (frame == nullptr || !json_object_is_type(frame.get(), json_type_object)) {
    return error_step(error_answer(502, "divavo's reply holds no answer: " + std::string(payload.substr(0, 200))));
  }
  if (json_object* error = member(frame.get(), "error")) {
    json_object* status = member(frame.get(), "status_code");
    json_object* retry_after = member(frame.get(), "retry_after");
    std::optional<long long> pause;
    if (is_int(retry_after)) pause = json_object_get_int64(retry_after);
    return error_step(provider_error_answer(is_int(status) ? static_cast<int>(json_object_get_int64(status)) : 0,
                                            is_string(error) ? string_of(error) : to_text(error), pause));
  }
  if (member(frame.get(), "finish_reason") != nullptr) return finish(frame.get());

  reply_step step;
  // A whole answer needs only the last frame.
  if (!call_.stream) return step;
  if (json_object* delta = member(frame.get(), "delta"); is_string(delta)) {
    open(step);
    add_text_chunk(step, delta);
    sent_text_ = true;
  } else if (json_object* call = member(frame.get(), "tool_call")) {
    json_object* index = member(call, "index");
    open(step);
    add_tool_call_chunk(step, is_int(index) ? json_object_get_int64(index) : 0, member(call, "id"),
                        member(call, "name"), member(call, "arguments"));
  }
  return step;
}

reply_step full_reply::finish(json_object* reply) {
  reply_step step;
  step.last = true;
  json_object* content = member(reply, "content");
  JsonPtr usage = openai_usage(member(reply, "usage"));
  const char* finish_reason = finish_reason_of(reply);

  if (!call_.stream) {
    JsonPtr message(json_object_new_object());
    json_object_object_add(message.get(), "role", json_object_new_string("assistant"));
    json_object_object_add(message.get(), "content", is_string(content) ? json_object_get(content) : nullptr);
    if (has_tool_calls(reply)) json_object_object_add(message.get(), "tool_calls", json_object_get(member(reply, "tool_calls")));
    JsonPtr choice(json_object_new_object());
    json_object_object_add(choice.get(), "index", json_object_new_int(0));
    json_object_object_add(choice.get(), "message", message.release());
    json_object_object_add(choice.get(), "logprobs", nullptr);
    json_object_object_add(choice.get(), "finish_reason", json_object_new_string(finish_reason));
    JsonPtr choices(json_object_new_array());
    json_object_array_add(choices.get(), choice.release());
    JsonPtr completion(json_object_new_object());
    json_object_object_add(completion.get(), "id", new_string(id_));
    json_object_object_add(completion.get(), "object", json_object_new_string("chat.completion"));
    json_object_object_add(completion.get(), "created", json_object_new_int64(created_));
    json_object_object_add(completion.get(), "model", new_string(call_.model_label));
    json_object_object_add(completion.get(), "choices", choices.release());
    if (usage) json_object_object_add(completion.get(), "usage", usage.release());
    http_answer answer;
    answer.body = to_text(completion.get());
    step.answer = std::move(answer);
    return step;
  }

  open(step);
  // What did not come as pieces (a provider that answered in one piece)
  // still reaches the client before the finish.
  if (!sent_text_ && is_string(content) && json_object_get_string_len(content) > 0) {
    json_object* d = json_object_new_object();
    json_object_object_add(d, "content", json_object_get(content));
    add_chunk(step, d, nullptr);
  }
  if (started_calls_.empty() && has_tool_calls(reply)) {
    json_object* calls = member(reply, "tool_calls");
    const size_t n = json_object_array_length(calls);
    for (size_t i = 0; i < n; ++i) {
      json_object* call = json_object_array_get_idx(calls, i);
      json_object* function = member(call, "function");
      add_tool_call_chunk(step, static_cast<long long>(i), member(call, "id"), member(function, "name"),
                          member(function, "arguments"));
    }
  }
  add_chunk(step, json_object_new_object(), finish_reason);
  if (call_.include_usage) {
    JsonPtr usage_chunk = chunk_base(id_, created_, call_.model_label);
    json_object_object_add(usage_chunk.get(), "choices", json_object_new_array());
    json_object_object_add(usage_chunk.get(), "usage", usage.release());
    step.events += event(usage_chunk.get());
  }
  step.events += "data: [DONE]\n\n";
  return step;
}

}  // namespace bridge
