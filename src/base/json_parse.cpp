#include "base/json_parse.h"

#include <json-c/json.h>

#include <cstdio>

namespace {

// Its string buffer grows to the longest string it has read and never
// shrinks, so after a large text it is let go rather than kept.
constexpr size_t k_keep_tokener_up_to = 64 * 1024;

json_tokener* tokener = nullptr;
const char* last_error = "";

// json-c's text for a value nested too deeply, with the limit it applied
// (the tokener is made with json-c's default depth).
const char* depth_error_text() {
    static char text[64];
    if (text[0] == '\0')
        snprintf(text, sizeof text, "%s (more than %d levels)", json_tokener_error_desc(json_tokener_error_depth),
                 JSON_TOKENER_DEFAULT_DEPTH);
    return text;
}

json_object* parse(const char* text, int len, size_t size_hint) {
    if (tokener == nullptr) tokener = json_tokener_new();
    if (tokener == nullptr) {
        last_error = "out of memory";
        return nullptr;
    }
    json_tokener_reset(tokener);
    json_object* value = json_tokener_parse_ex(tokener, text, len);
    json_tokener_error error = json_tokener_get_error(tokener);
    last_error = error == json_tokener_error_depth ? depth_error_text() : json_tokener_error_desc(error);
    if (error != json_tokener_success) {
        json_object_put(value);
        value = nullptr;
    }
    if (size_hint > k_keep_tokener_up_to) {
        json_tokener_free(tokener);
        tokener = nullptr;
    }
    return value;
}

}  // namespace

json_object* parse_json_bytes(const char* text, size_t len) { return parse(text, static_cast<int>(len), len); }

// -1 has json-c stop at the NUL, exactly as json_tokener_parse does.
json_object* parse_json_text(const char* text, size_t len) { return parse(text, -1, len); }

const char* last_json_parse_error() { return last_error; }
