// What every dialect's plain-chat body shares: the client's other members,
// after the dialect's own head, and the text the record keeps.
#pragma once

#include <json-c/json.h>

#include <cstdlib>
#include <cstring>

namespace dialect {

// The names are literals or the request's own, and the request outlives the
// body: json-c need not copy them. A name added twice still replaces the
// value in place.
inline void add_plain_member(json_object* body, const char* name, json_object* value) {
    json_object_object_add_ex(body, name, value, JSON_C_OBJECT_ADD_CONSTANT_KEY);
}

// Every member but the key, the provider, the model and the messages.
// Adding a name the body already has replaces the value in place, so a
// request's own "max_tokens" keeps the second position.
inline void add_other_plain_members(json_object* body, json_object* request) {
    json_object_object_foreach(request, key, value) {
        if (strcmp(key, "token") == 0 || strcmp(key, "provider") == 0 || strcmp(key, "model") == 0 ||
            strcmp(key, "messages") == 0)
            continue;
        add_plain_member(body, key, json_object_get(value));
    }
}

// The request's model (a non-empty string) or the row's default.
inline const char* plain_model(json_object* request, const char* default_model) {
    json_object* member = nullptr;
    if (json_object_object_get_ex(request, "model", &member) && json_object_is_type(member, json_type_string) &&
        json_object_get_string_len(member) > 0)
        return json_object_get_string(member);
    return default_model;
}

// The body as malloc'd text in json-c's plain form; null without memory.
inline char* plain_text_copy(json_object* body) {
    size_t len = 0;
    const char* text = json_object_to_json_string_length(body, JSON_C_TO_STRING_PLAIN, &len);
    return text ? strndup(text, len) : nullptr;
}

}  // namespace dialect
