#include "provider/full_translation.h"

#include "dialect/dialect_table.h"
#include "provider/catalogue.h"
#include "base/json_build.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

using namespace json_build;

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
    return dialect::dialect_row_of(row->dialect).full_request_body(request, full_request_model(request, row));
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
