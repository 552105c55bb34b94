// The canonical chat written as the body an OpenAI-compatible server takes
// (POST /v1/chat/completions: OpenAI, vLLM, llama.cpp, Ollama, OpenRouter,
// DeepSeek). Called by the full-mode path for every OpenAI-compatible row.
#pragma once

#include "dialect/canonical_chat.h"

#include <string>
#include <string_view>

namespace dialect::openai_chat {

// The body's JSON text for `model`. What the format has no place for is
// dropped: an earlier turn's reasoning (servers refuse it), documents that
// are not text, images outside user turns, each with a --debug line; cache
// marks silently. Throws std::bad_alloc when memory runs out.
std::string encode_request(const canonical::chat_request& request, std::string_view model);

}  // namespace dialect::openai_chat
