// Reads an Anthropic Messages request, as Claude Code or @anthropic-ai/sdk
// sends it, into the canonical chat. The full-mode path calls it when a
// client's request names the Anthropic format and the row speaks another.
#pragma once

#include "dialect/canonical_chat.h"

#include <string>
#include <string_view>

namespace dialect::anthropic {

// False when the text is no Anthropic request; `error` is then the message of
// the client's 400, naming the member at fault ("messages[1].content[0].text
// must be a string"). The daemon's own members (provider, token, reply,
// format) are skipped; members without a canonical counterpart are dropped
// with a --debug line that names them.
bool decode_request(std::string_view json, canonical::chat_request* out, std::string* error);

}  // namespace dialect::anthropic
