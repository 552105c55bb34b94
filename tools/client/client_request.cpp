#include "client/client_request.h"

#include "owned_memory.h"

#include <json-c/json.h>

#include <memory>
#include <string_view>

namespace client_tool {
namespace {

json_object* new_string(const std::string& s) {
  return json_object_new_string_len(s.data(), static_cast<int>(s.size()));
}

JsonPtr new_message(const char* role, const std::string& content) {
  JsonPtr m(json_object_new_object());
  json_object_object_add(m.get(), "role", json_object_new_string(role));
  json_object_object_add(m.get(), "content", new_string(content));
  return m;
}

}  // namespace

built_request build_request(const request_spec& wanted) {
  built_request out;
  JsonPtr command;
  if (wanted.kind == request_kind::command) {
    json_tokener* tok = json_tokener_new();
    if (tok == nullptr) {
      out.error = "out of memory";
      return out;
    }
    // Parsing the terminating NUL too tells json-c the text ends there, so
    // a bare literal such as null or 42 is complete.
    command.reset(json_tokener_parse_ex(tok, wanted.command_json.c_str(),
                                        static_cast<int>(wanted.command_json.size() + 1)));
    json_tokener_error err = json_tokener_get_error(tok);
    // Anything after the first value would be silently dropped; refuse it.
    bool trailing = err == json_tokener_success &&
                    wanted.command_json.find_first_not_of(" \t\r\n", json_tokener_get_parse_end(tok)) !=
                        std::string::npos;
    json_tokener_free(tok);
    if (err != json_tokener_success || trailing) {
      out.error = std::string("--command needs JSON text: ") +
                  (trailing                         ? "unexpected text after the JSON value"
                   : err == json_tokener_error_parse_eof ? "the JSON text is incomplete"
                                                  : json_tokener_error_desc(err));
      return out;
    }
  }

  JsonPtr req(json_object_new_object());
  if (wanted.kind == request_kind::embed) json_object_object_add(req.get(), "kind", json_object_new_string("embeddings"));
  json_object_object_add(req.get(), "provider", new_string(wanted.provider));
  if (wanted.model) json_object_object_add(req.get(), "model", new_string(*wanted.model));
  switch (wanted.kind) {
    case request_kind::chat: {
      JsonPtr messages(json_object_new_array());
      if (wanted.system) json_object_array_add(messages.get(), new_message("system", *wanted.system).release());
      json_object_array_add(messages.get(), new_message("user", wanted.prompt).release());
      json_object_object_add(req.get(), "messages", messages.release());
      if (wanted.full) {
        json_object_object_add(req.get(), "reply", json_object_new_string("full"));
        if (wanted.stream) json_object_object_add(req.get(), "stream", json_object_new_boolean(1));
        if (wanted.wait_notice) json_object_object_add(req.get(), "wait_notice", json_object_new_boolean(1));
      }
      break;
    }
    case request_kind::list_models:
      json_object_object_add(req.get(), "list_models", json_object_new_boolean(1));
      break;
    case request_kind::command:
      // A null command (the text "null") parses to no object; the daemon
      // treats the member's presence as the command, so keep it as null.
      json_object_object_add(req.get(), "command", command.release());
      break;
    case request_kind::embed: {
      JsonPtr input(json_object_new_array());
      for (const std::string& text : wanted.inputs) json_object_array_add(input.get(), new_string(text));
      json_object_object_add(req.get(), "input", input.release());
      if (wanted.dimensions) json_object_object_add(req.get(), "dimensions", json_object_new_int64(*wanted.dimensions));
      break;
    }
    case request_kind::raw:
      out.error = "raw requests are sent as read, not built";
      return out;
  }
  if (wanted.token) json_object_object_add(req.get(), "token", new_string(*wanted.token));

  size_t len = 0;
  const char* text = json_object_to_json_string_length(req.get(), JSON_C_TO_STRING_PLAIN, &len);
  if (text == nullptr) {
    out.error = "out of memory";
    return out;
  }
  out.text.assign(text, len);
  out.ok = true;
  return out;
}

bool raw_request_streams(const std::string& request) {
  JsonPtr root(json_tokener_parse(request.c_str()));
  json_object* reply = nullptr;
  json_object* stream = nullptr;
  return json_object_is_type(root.get(), json_type_object) && json_object_object_get_ex(root.get(), "reply", &reply) &&
         json_object_is_type(reply, json_type_string) && std::string_view(json_object_get_string(reply)) == "full" &&
         json_object_object_get_ex(root.get(), "stream", &stream) && json_object_is_type(stream, json_type_boolean) &&
         json_object_get_boolean(stream);
}

std::string prompt_from_input(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace client_tool
