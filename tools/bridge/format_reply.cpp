#include "bridge/format_reply.h"

#include "bridge/json_text.h"

#include "base/json_scan.h"

namespace bridge {
namespace {

bool is_string(json_object* o) { return o != nullptr && json_object_is_type(o, json_type_string); }
std::string text_of(json_object* o) { return is_string(o) ? string_of(o) : std::string(); }

constexpr const char* k_done_event = "data: [DONE]\n\n";

// A whole answer is handed on as it came, so it is parsed only to tell an
// error from an answer. A large one (an embeddings batch: millions of
// numbers, ten times their text's size as JSON objects) is parsed only when
// it begins as the daemon writes an error; errors are small, and parsed.
constexpr size_t k_always_parsed_len = 64 * 1024;

bool may_be_error(std::string_view payload) {
  if (payload.size() <= k_always_parsed_len) return true;
  if (!payload.starts_with('{')) return true;  // no answer: parsed to say so
  return payload.starts_with(R"({"error")") || payload.starts_with(R"({"type":"error")");
}

}  // namespace

format_reply::format_reply(answer_format format, bool stream, bool include_usage)
    : format_(format), stream_(stream), include_usage_(include_usage) {}

api_family format_reply::family() const {
  return format_ == answer_format::anthropic ? api_family::anthropic : api_family::openai;
}

std::string format_reply::event_for(json_object* frame, std::string_view payload) const {
  std::string event;
  if (format_ != answer_format::openai) {
    event = "event: " + text_of(member(frame, "type")) + "\n";
  }
  event += "data: ";
  event += payload;
  event += "\n\n";
  return event;
}

bool format_reply::ends_stream(json_object* frame) const {
  const std::string type = text_of(member(frame, "type"));
  switch (format_) {
    case answer_format::anthropic:
      return type == "message_stop" || type == "error";
    case answer_format::responses:
      return type == "response.completed" || type == "response.failed" || type == "response.incomplete" ||
             type == "error";
    case answer_format::openai:
      break;  // its chunks are read by openai_chunk
  }
  return false;
}

// What of an OpenAI chunk says where the stream ends, read from its
// outline rather than a parsed tree: most chunks are text, and only an error
// or choice 0's finish_reason matters. Members as json-c keeps them (the
// last of a name; a JSON null as none).
struct format_reply::chunk_outline {
  bool whole = false;    // one JSON object
  bool error = false;    // a non-null "error"
  bool choices = false;  // a non-empty "choices" array
  bool finish = false;   // choice 0 has a non-null finish_reason
};

format_reply::chunk_outline format_reply::outline_of(std::string_view chunk) {
  chunk_outline outline;
  std::string_view error, choices;
  outline.whole = json_scan::for_each_member(chunk, [&](const json_scan::member& m) {
    if (m.key == "error") error = m.value;
    if (m.key == "choices") choices = m.value;
    return true;
  });
  outline.error = !error.empty() && error != "null";
  if (choices.starts_with('[')) {
    std::string_view first;
    json_scan::for_each_element(choices, [&](std::string_view element) {
      first = element;
      return false;
    });
    outline.choices = !first.empty();
    const std::string_view finish = json_scan::find_member(first, "finish_reason");
    outline.finish = !finish.empty() && finish != "null";
  }
  return outline;
}

bool format_reply::openai_ends(const chunk_outline& chunk) {
  if (chunk.error) return true;
  if (chunk.choices) {
    if (chunk.finish) finished_ = true;
    return finished_ && !include_usage_;
  }
  // The usage chunk, which has no choices, comes last.
  return finished_ && include_usage_;
}

// A chunk of an OpenAI stream under way, handed on without a parse.
reply_step format_reply::openai_chunk(std::string_view payload) {
  const chunk_outline chunk = outline_of(payload);
  if (!chunk.whole) return error_step(502, "divavo's reply holds no answer: " + std::string(payload.substr(0, 200)));
  reply_step step;
  step.events = event_for(nullptr, payload);
  if (openai_ends(chunk)) {
    step.last = true;
    if (!chunk.error) step.events += k_done_event;
  }
  return step;
}

reply_step format_reply::error_step(int status, const std::string& message) {
  reply_step step;
  step.last = true;
  if (!opened_) {
    step.answer = api_error(family(), status, message);
    return step;
  }
  // Mid-stream the status is long sent: the format's own error event ends
  // it (for OpenAI without the [DONE] that would mark it complete).
  if (format_ == answer_format::openai) {
    step.events = event_for(nullptr, api_error(family(), status, message).body);
    return step;
  }
  JsonPtr event(json_object_new_object());
  json_object_object_add(event.get(), "type", json_object_new_string("error"));
  if (format_ == answer_format::anthropic) {
    json_object* error = json_object_new_object();
    json_object_object_add(error, "type", json_object_new_string(anthropic_error_type_for(status)));
    json_object_object_add(error, "message", new_string(message));
    json_object_object_add(event.get(), "error", error);
  } else {
    json_object_object_add(event.get(), "code", json_object_new_string("api_error"));
    json_object_object_add(event.get(), "message", new_string(message));
    json_object_object_add(event.get(), "param", nullptr);
    json_object_object_add(event.get(), "sequence_number", json_object_new_int64(next_sequence_));
  }
  step.events = event_for(event.get(), to_text(event.get()));
  return step;
}

reply_step format_reply::on_failure(const client_tool::exchange_result& failure) {
  // An OpenAI stream whose usage chunk never came still ended at its finish.
  if (format_ == answer_format::openai && opened_ && finished_ &&
      failure.status == client_tool::exchange_status::truncated_reply && failure.detail == "before its last frame") {
    reply_step step;
    step.last = true;
    step.events = k_done_event;
    return step;
  }
  std::optional<http_answer> answer = exchange_failure_answer(family(), failure);
  if (!answer) return error_step(502, "divavo ended its reply without the answer's last frame");
  if (!opened_) {
    reply_step step;
    step.last = true;
    step.answer = std::move(answer);
    return step;
  }
  JsonPtr body = parse_whole(answer->body);
  return error_step(answer->status, text_of(member(member(body.get(), "error"), "message")));
}

reply_step format_reply::on_frame(std::string_view payload) {
  if (!stream_ && !may_be_error(payload)) {
    reply_step step;
    step.last = true;
    http_answer answer;
    answer.body = std::string(payload);
    step.answer = std::move(answer);
    return step;
  }
  if (stream_ && opened_ && format_ == answer_format::openai) return openai_chunk(payload);
  JsonPtr frame = parse_whole(payload);
  if (frame == nullptr || !json_object_is_type(frame.get(), json_type_object)) {
    return error_step(502, "divavo's reply holds no answer: " + std::string(payload.substr(0, 200)));
  }
  if (!opened_) {
    if (std::optional<http_answer> error = daemon_error_answer(family(), frame.get())) {
      reply_step step;
      step.last = true;
      step.answer = std::move(error);
      return step;
    }
  }
  reply_step step;
  if (!stream_) {
    step.last = true;
    http_answer answer;
    answer.body = std::string(payload);
    step.answer = std::move(answer);
    return step;
  }
  if (!opened_) {
    opened_ = true;
    step.open_stream = true;
  }
  if (format_ == answer_format::openai) {
    reply_step chunk = openai_chunk(payload);
    chunk.open_stream = step.open_stream;
    return chunk;
  }
  if (json_object* sequence = member(frame.get(), "sequence_number");
      sequence != nullptr && json_object_is_type(sequence, json_type_int)) {
    next_sequence_ = json_object_get_int64(sequence) + 1;
  }
  step.events = event_for(frame.get(), payload);
  step.last = ends_stream(frame.get());
  return step;
}

}  // namespace bridge
