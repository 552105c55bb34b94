#include "dialect/openai_chat/plain.h"

#include "base/owned_memory.h"
#include "dialect/openai_chat/answer_decode.h"
#include "dialect/plain_body.h"

#include <json-c/json.h>

namespace dialect::openai_chat {

char* plain_chat_body(json_object* request, const char* default_model) {
    JsonPtr owned_body(json_object_new_object());
    json_object* body = owned_body.get();
    if (body == nullptr) return nullptr;
    json_object* messages = nullptr;
    json_object_object_get_ex(request, "messages", &messages);  // a JSON null leaves it null
    if (messages != nullptr) add_plain_member(body, "messages", json_object_get(messages));
    add_plain_member(body, "model", json_object_new_string(plain_model(request, default_model)));
    add_other_plain_members(body, request);
    return plain_text_copy(body);
}

json_object* plain_answer_text(json_object* parsed) {
    json_object* choices = nullptr;
    if (!json_object_object_get_ex(parsed, "choices", &choices) || choices == nullptr ||
        !json_object_is_type(choices, json_type_array) || json_object_array_length(choices) == 0)
        return nullptr;
    json_object* message = nullptr;
    if (!json_object_object_get_ex(json_object_array_get_idx(choices, 0), "message", &message) || message == nullptr ||
        !json_object_is_type(message, json_type_object))
        return nullptr;
    json_object* content = nullptr;
    return json_object_object_get_ex(message, "content", &content) ? content : nullptr;
}

bool plain_token_counts(json_object* parsed, json_object** tokens_in, json_object** tokens_out) {
    json_object* usage = nullptr;
    if (!json_object_object_get_ex(parsed, "usage", &usage)) return false;
    return json_object_object_get_ex(usage, "prompt_tokens", tokens_in) &&
           json_object_object_get_ex(usage, "completion_tokens", tokens_out);
}

bool ollama_plain_token_counts(json_object* parsed, json_object** tokens_in, json_object** tokens_out) {
    json_object *in = nullptr, *out = nullptr;
    if (json_object_object_get_ex(parsed, "prompt_eval_count", &in) &&
        json_object_object_get_ex(parsed, "eval_count", &out)) {
        *tokens_in = in;
        *tokens_out = out;
        return true;
    }
    return plain_token_counts(parsed, tokens_in, tokens_out);
}

canonical::usage plain_usage(json_object* parsed) {
    reported_usage counts;
    counts.merge(parsed);
    return counts.totals();
}

canonical::usage ollama_plain_usage(json_object* parsed) {
    reported_usage counts;
    counts.ollama_counts_first = true;
    counts.merge(parsed);
    return counts.totals();
}

}  // namespace dialect::openai_chat
