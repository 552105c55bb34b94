// Canonical answer events written as an OpenAI chat-completions client reads
// them: one chat.completion object for a whole answer, chat.completion.chunk
// objects for a stream. The full-mode path calls it for "format": "openai".
//
// An answer that ends in `failed` is OpenAI's error object, with what the
// caller needs beyond it (the HTTP status, 0 when the provider could not be
// reached, and the provider's Retry-After in seconds when it gave one) in a
// member of our own beside "error", which OpenAI's clients ignore:
//   {"error": {"message": "...", "type": "rate_limit_error", "param": null, "code": "rate_limit_exceeded"},
//    "divavo": {"status_code": 429, "retry_after": 20}}
// Cache writes, which OpenAI folds into prompt_tokens without naming them,
// are also given apart as usage.prompt_tokens_details.cache_write_tokens
// when the provider counted them.
#pragma once

#include "dialect/canonical_chat.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dialect::openai_chat {

// The whole answer's JSON text. `model` names the model when the started
// event does not.
std::string encode_answer(const canonical::events& events, std::string_view model = {});

// One chunk per event that the client sees, each a JSON text; the event
// stream's own framing ("data: ", the closing "[DONE]") is the writer's.
class stream_encoder {
 public:
    // include_usage: the client asked for stream_options.include_usage, so
    // every chunk carries "usage": null and a last chunk with no choices
    // carries the counts.
    explicit stream_encoder(bool include_usage = false, std::string model = {});

    void take(const canonical::event& e, std::vector<std::string>* frames);
    bool ended() const { return ended_; }

 private:
    // The bytes of a delta that end inside a UTF-8 character, kept until the
    // rest of it comes so no chunk carries half a character.
    struct carry {
        std::string tail;
        std::string complete(std::string_view piece);
    };
    struct call_state {
        int index = 0;
        carry arguments;
    };

    void start(std::vector<std::string>* frames);
    void flush(std::vector<std::string>* frames);
    void emit_text(const char* member, std::string text, std::vector<std::string>* frames);
    void emit_arguments(int index, std::string text, std::vector<std::string>* frames);
    call_state* call_at(int index);

    bool include_usage_;
    std::string id_;
    std::string model_;
    int64_t created_s_;
    std::string text_head_;  // a text chunk up to its delta's first member
    std::string text_tail_;  // and from the delta's closing brace on
    bool started_ = false;
    bool ended_ = false;
    carry content_;
    carry reasoning_;
    std::vector<call_state> calls_;
    canonical::usage counts_;
};

}  // namespace dialect::openai_chat
