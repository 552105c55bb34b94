// Small json-c helpers for the full replies and the full-mode request bodies:
// reading typed members and building objects, with json-c's null results
// (no memory) turned into std::bad_alloc as the reply path handles them.
#pragma once

#include "base/owned_memory.h"
#include "base/utf8_repair.h"

#include <json-c/json.h>

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace json_build {

using ptr = JsonPtr;

inline json_object* allocated(json_object* obj) {
    if (obj == nullptr) throw std::bad_alloc();
    return obj;
}

// The member `name` of `obj` (borrowed), or null when `obj` is no object, the
// member is missing or it is a JSON null.
inline json_object* member(json_object* obj, const char* name) {
    json_object* value = nullptr;
    if (!json_object_is_type(obj, json_type_object) || !json_object_object_get_ex(obj, name, &value)) return nullptr;
    return value;
}

inline json_object* typed_member(json_object* obj, const char* name, json_type type) {
    json_object* value = member(obj, name);
    return json_object_is_type(value, type) ? value : nullptr;
}

inline std::string_view string_view_of(json_object* str) {
    return {json_object_get_string(str), static_cast<size_t>(json_object_get_string_len(str))};
}

// A string member's text, or nullopt when it is missing or not a string.
inline std::optional<std::string_view> string_member(json_object* obj, const char* name) {
    json_object* value = typed_member(obj, name, json_type_string);
    if (value == nullptr) return std::nullopt;
    return string_view_of(value);
}

// A count the provider reports: an integer member of at least zero.
inline std::optional<int64_t> count_member(json_object* obj, const char* name) {
    json_object* value = typed_member(obj, name, json_type_int);
    if (value == nullptr) return std::nullopt;
    int64_t n = json_object_get_int64(value);
    if (n < 0) return std::nullopt;
    return n;
}

inline json_object* new_string(std::string_view text) {
    return allocated(json_object_new_string_len(text.data(), static_cast<int>(text.size())));
}

// Adds `value` (owned) as `name`; on failure the value is released.
inline void add(json_object* obj, const char* name, json_object* value) {
    if (value == nullptr) throw std::bad_alloc();
    if (json_object_object_add(obj, name, value) != 0) {
        json_object_put(value);
        throw std::bad_alloc();
    }
}

inline void append(json_object* array, json_object* value) {
    if (value == nullptr) throw std::bad_alloc();
    if (json_object_array_add(array, value) != 0) {
        json_object_put(value);
        throw std::bad_alloc();
    }
}

// Adds another reference to a borrowed value (null: a JSON null).
inline void add_shared(json_object* obj, const char* name, json_object* value) {
    if (json_object_object_add(obj, name, json_object_get(value)) != 0) {
        json_object_put(value);
        throw std::bad_alloc();
    }
}

inline void add_null(json_object* obj, const char* name) {
    if (json_object_object_add(obj, name, nullptr) != 0) throw std::bad_alloc();
}

// The compact text new frames are written in: no spaces, "/" left as it is.
inline constexpr int k_compact = JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE;

// The object's JSON text, made well-formed UTF-8 where a string held bad bytes.
inline std::string text_of(json_object* obj, int flags = k_compact) {
    size_t len = 0;
    const char* text = json_object_to_json_string_length(obj, flags, &len);
    if (text == nullptr) throw std::bad_alloc();
    std::string out(text, len);
    utf8_repair(out);
    return out;
}

}  // namespace json_build
