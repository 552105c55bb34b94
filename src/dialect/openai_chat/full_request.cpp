#include "dialect/openai_chat/full_request.h"

#include "base/json_build.h"

#include <cstring>
#include <string_view>

using namespace json_build;

namespace dialect::openai_chat {

namespace {

bool asks_stream(json_object* request) {
    json_object* stream = typed_member(request, "stream", json_type_boolean);
    return stream != nullptr && json_object_get_boolean(stream);
}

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

}  // namespace

json_object* full_request_body(json_object* request, const char* model) {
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

}  // namespace dialect::openai_chat
