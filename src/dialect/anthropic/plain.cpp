#include "dialect/anthropic/plain.h"

#include "base/owned_memory.h"
#include "dialect/plain_body.h"

#include <json-c/json.h>

#include <cstring>

namespace dialect::anthropic {

namespace {

// Anthropic takes no system role inside "messages"; role-less elements have no
// meaning there either.
json_object* messages_without_system(json_object* messages) {
    json_object* kept = json_object_new_array();
    if (kept == nullptr || !json_object_is_type(messages, json_type_array)) return kept;
    size_t n = json_object_array_length(messages);
    for (size_t i = 0; i < n; ++i) {
        json_object* element = json_object_array_get_idx(messages, i);
        json_object* role = nullptr;
        if (!json_object_is_type(element, json_type_object)) continue;
        if (!json_object_object_get_ex(element, "role", &role) || role == nullptr) continue;
        if (json_object_is_type(role, json_type_string) && strcmp(json_object_get_string(role), "system") == 0)
            continue;
        json_object_array_add(kept, json_object_get(element));
    }
    return kept;
}

}  // namespace

char* plain_chat_body(json_object* request, const char* default_model) {
    JsonPtr owned_body(json_object_new_object());
    json_object* body = owned_body.get();
    if (body == nullptr) return nullptr;
    json_object* messages = nullptr;
    json_object_object_get_ex(request, "messages", &messages);
    add_plain_member(body, "model", json_object_new_string(plain_model(request, default_model)));
    add_plain_member(body, "max_tokens", json_object_new_int(4096));
    add_plain_member(body, "messages", messages_without_system(messages));
    add_other_plain_members(body, request);
    return plain_text_copy(body);
}

json_object* plain_answer_text(json_object* parsed) {
    json_object* parts = nullptr;
    if (!json_object_object_get_ex(parsed, "content", &parts) || parts == nullptr ||
        !json_object_is_type(parts, json_type_array) || json_object_array_length(parts) == 0)
        return nullptr;
    json_object* first = json_object_array_get_idx(parts, 0);
    json_object* text = nullptr;
    if (!json_object_is_type(first, json_type_object) || !json_object_object_get_ex(first, "text", &text)) return nullptr;
    return text;
}

bool plain_token_counts(json_object* parsed, json_object** tokens_in, json_object** tokens_out) {
    json_object* usage = nullptr;
    if (!json_object_object_get_ex(parsed, "usage", &usage)) return false;
    return json_object_object_get_ex(usage, "input_tokens", tokens_in) &&
           json_object_object_get_ex(usage, "output_tokens", tokens_out);
}

canonical::usage plain_usage(json_object* parsed) {
    canonical::usage counts;
    json_object* usage = nullptr;
    if (!json_object_object_get_ex(parsed, "usage", &usage) || !json_object_is_type(usage, json_type_object))
        return counts;
    const auto count = [usage](const char* name) -> std::optional<int64_t> {
        json_object* n = nullptr;
        if (!json_object_object_get_ex(usage, name, &n) || !json_object_is_type(n, json_type_int)) return std::nullopt;
        return json_object_get_int64(n);
    };
    counts.input = count("input_tokens");
    counts.cache_read = count("cache_read_input_tokens");
    counts.cache_write = count("cache_creation_input_tokens");
    counts.output = count("output_tokens");
    return counts;
}

}  // namespace dialect::anthropic
