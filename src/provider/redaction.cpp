#include "provider/redaction.h"

#include <json-c/json.h>

#include <cstring>

std::string json_text_without_token(json_object* obj, int flags) {
    if (!json_object_is_type(obj, json_type_object))
        return json_object_to_json_string_ext(obj, flags);
    // A shallow copy sharing the member values, so the request itself is untouched.
    json_object* copy = json_object_new_object();
    if (copy == nullptr) return "(out of memory)";
    json_object_object_foreach(obj, key, value) {
        if (strcmp(key, "token") != 0) json_object_object_add(copy, key, json_object_get(value));
    }
    std::string text = json_object_to_json_string_ext(copy, flags);
    json_object_put(copy);
    return text;
}

std::string body_text_without_token(const char* body_text, int flags) {
    json_object* parsed = json_tokener_parse(body_text);
    if (parsed == nullptr) return "(body not shown)";
    std::string text = json_text_without_token(parsed, flags);
    json_object_put(parsed);
    return text;
}
