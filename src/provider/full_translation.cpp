#include "provider/full_translation.h"

#include "provider/catalogue.h"
#include "base/json_build.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

using namespace json_build;

namespace {

// The client's stream_options with include_usage set, so that the last chunk
// carries the usage the ledger records.
json_object* stream_options_with_usage(json_object* given) {
    ptr options(allocated(json_object_new_object()));
    if (json_object_is_type(given, json_type_object)) {
        json_object_object_foreach(given, key, value) {
            if (strcmp(key, "include_usage") != 0) add_shared(options.get(), key, value);
        }
    }
    add(options.get(), "include_usage", json_object_new_boolean(1));
    return options.release();
}

json_object* openai_full_body(json_object* request, const char* model) {
    const bool streams = asks_stream(request);
    ptr body(allocated(json_object_new_object()));
    add(body.get(), "model", new_string(model));
    if (!json_object_is_type(request, json_type_object)) return body.release();
    json_object_object_foreach(request, key, value) {
        std::string_view name = key;
        if (name == "reply" || name == "provider" || name == "token" || name == "format" || name == "model") continue;
        if (name == "stream_options" && streams) continue;
        add_shared(body.get(), key, value);
    }
    if (streams) add(body.get(), "stream_options", stream_options_with_usage(member(request, "stream_options")));
    return body.release();
}

}  // namespace

const char* full_request_model(json_object* request, const provider_entry* row) {
    json_object* model = typed_member(request, "model", json_type_string);
    return model != nullptr && json_object_get_string_len(model) > 0 ? json_object_get_string(model)
                                                                     : row->default_model;
}

bool asks_full_reply(json_object* request) { return string_member(request, "reply") == "full"; }

bool asks_stream(json_object* request) {
    json_object* stream = typed_member(request, "stream", json_type_boolean);
    return stream != nullptr && json_object_get_boolean(stream);
}

json_object* full_request_body(json_object* request, const provider_entry* row) {
    const char* model = full_request_model(request, row);
    if (row->dialect == provider_dialect::anthropic) return anthropic_full_body(request, model);
    return openai_full_body(request, model);
}

char* full_request_body_text(json_object* request, const provider_entry* row) noexcept {
    try {
        ptr body(full_request_body(request, row));
        size_t len = 0;
        const char* text = json_object_to_json_string_length(body.get(), JSON_C_TO_STRING_PLAIN, &len);
        return text ? strndup(text, len) : nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
