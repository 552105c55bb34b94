// An OpenAI chat-completions request, as a client sends it, read into the
// canonical chat. The full-mode path calls it on the client's request text;
// a false return is a 400 whose message is `error`.
#pragma once

#include "dialect/canonical_chat.h"

#include <string>
#include <string_view>

namespace dialect::openai_chat {

// What the request asks of this format's own answer and that the canonical
// chat has no place for, because no other format knows it.
struct client_wishes {
    bool include_usage = false;  // stream_options.include_usage: end the stream with a usage chunk
};

// Reads `json` into `*out` (which it resets). Members with no canonical
// counterpart are dropped, each with a --debug line naming it; the daemon's
// own members (provider, token, reply, format) are skipped silently.
bool decode_request(std::string_view json, canonical::chat_request* out, std::string* error);
bool decode_request(std::string_view json, canonical::chat_request* out, std::string* error, client_wishes* wishes);

}  // namespace dialect::openai_chat
