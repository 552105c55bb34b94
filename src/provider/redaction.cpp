#include "provider/redaction.h"

#include "base/owned_memory.h"

#include <json-c/json.h>

#include <cstring>
#include <memory>
#include <new>

namespace {

std::string text_of(json_object* obj, int flags) {
    const char* text = json_object_to_json_string_ext(obj, flags);
    if (text == nullptr) throw std::bad_alloc();
    return text;
}

std::string redacted_text(json_object* obj, int flags) {
    if (!json_object_is_type(obj, json_type_object)) return text_of(obj, flags);
    // A shallow copy sharing the member values, so the request itself is untouched.
    JsonPtr copy(json_object_new_object());
    if (copy == nullptr) throw std::bad_alloc();
    json_object_object_foreach(obj, key, value) {
        if (strcmp(key, "token") == 0) continue;
        if (json_object_object_add(copy.get(), key, json_object_get(value)) != 0) {
            json_object_put(value);
            throw std::bad_alloc();
        }
    }
    return text_of(copy.get(), flags);
}

}  // namespace

// A debug dump is not worth a connection: without memory it shows nothing.
std::string json_text_without_token(json_object* obj, int flags) noexcept {
    try {
        return redacted_text(obj, flags);
    } catch (const std::bad_alloc&) {
        return {};
    }
}

std::string body_text_without_token(const char* body_text) noexcept {
    try {
        JsonPtr parsed(json_tokener_parse(body_text));
        if (parsed == nullptr) return "(body not shown)";
        return redacted_text(parsed.get(), JSON_C_TO_STRING_PLAIN);
    } catch (const std::bad_alloc&) {
        return {};
    }
}
