// The fuzz targets' JSON reader: exactly the given bytes as one whole value.
#pragma once

#include <json-c/json.h>

#include <cstddef>

// The value of exactly `len` bytes of `text`, or null when they are not one
// whole JSON value (with `validate_utf8`, also when they are not valid UTF-8).
inline json_object* parse_whole_json(const char* text, size_t len, bool validate_utf8 = false) {
    json_tokener* tokener = json_tokener_new();
    if (validate_utf8) json_tokener_set_flags(tokener, JSON_TOKENER_VALIDATE_UTF8);
    json_object* parsed = json_tokener_parse_ex(tokener, text, static_cast<int>(len));
    bool whole = json_tokener_get_error(tokener) == json_tokener_success;
    json_tokener_free(tokener);
    if (!whole) {
        json_object_put(parsed);
        return nullptr;
    }
    return parsed;
}
