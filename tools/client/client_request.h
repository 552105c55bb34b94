// What divavo-client sends: the choice of API-key variable per provider and
// the request object built from the command line. Pure functions, so the
// rules can be tested without a daemon.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keys/provider_names.h"

namespace client_tool {

enum class request_kind {
  chat,         // a prompt, optionally with a system message
  list_models,  // "list_models": true
  command,      // "command": <parsed JSON from the command line>
  raw,          // standard input sent unchanged
  embed,        // "kind": "embeddings" for the inputs
};

struct request_spec {
  request_kind kind = request_kind::chat;
  std::string provider = "vaska";
  std::optional<std::string> model;
  std::optional<std::string> system;
  std::string prompt;                // chat only
  std::string command_json;          // command only: the text given to --command
  std::vector<std::string> inputs;   // embed only: the texts
  std::optional<long> dimensions;    // embed only: the vectors' length, when asked
  std::optional<std::string> token;  // the API key (keys/key_lookup.h)
  bool full = false;                 // chat only: ask for the full reply ("reply": "full")
  bool stream = false;               // full only: the answer in frames as it is written
  bool wait_notice = false;          // full only: told when the chat waits for a free connection
};

// Shared with divavo-bridge: see keys/provider_names.h.
using divavo_keys::key_variable_for;

struct built_request {
  bool ok = false;
  std::string text;   // the JSON request when ok
  std::string error;  // one line when not ok
};

// Builds {"provider", "model"?, "messages" | "list_models" | "command",
// "reply"?, "stream"?, "wait_notice"?, "token"?} in that order; an embedding request is
// {"kind": "embeddings", "provider", "model"?, "input", "dimensions"?, "token"?}. Raw requests are not built here: they are sent
// as read.
[[nodiscard]] built_request build_request(const request_spec& wanted);

// True when a raw request asks for a streamed full reply ("reply": "full"
// with "stream": true), which comes as many frames; any other reply is one.
[[nodiscard]] bool raw_request_streams(const std::string& request);

// The prompt as read from standard input: trailing line ends removed, since
// `echo question |` should ask "question", not "question\n".
[[nodiscard]] std::string prompt_from_input(std::string text);

}  // namespace client_tool
