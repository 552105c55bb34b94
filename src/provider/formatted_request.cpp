#include "provider/formatted_request.h"

#include "base/json_build.h"
#include "provider/catalogue.h"
#include "provider/full_translation.h"

#include <cstdlib>
#include <cstring>
#include <new>

using namespace json_build;

namespace {

// An Anthropic Messages request for the Anthropic row: every member as the
// client wrote it (cache_control, thinking blocks with their signatures,
// documents, metadata, beta members), the model first as the daemon chose it.
json_object* anthropic_same_format_body(json_object* request, const char* model) {
    ptr body(allocated(json_object_new_object()));
    add(body.get(), "model", new_string(model));
    json_object_object_foreach(request, key, value) {
        std::string_view name = key;
        if (name == "reply" || name == "provider" || name == "token" || name == "format" || name == "model") continue;
        add_shared(body.get(), key, value);
    }
    return body.release();
}

char* owned_text(std::string_view text) {
    char* copy = strndup(text.data(), text.size());
    if (copy == nullptr) throw std::bad_alloc();
    return copy;
}

}  // namespace

bool read_formatted_request(std::string_view text, dialect::client_format format, formatted_chat* out,
                            std::string* refusal) {
    out->format = format;
    std::string error;
    if (dialect::client_row_for(format).decode_request(text, &out->chat, &error, &out->wishes)) return true;
    *refusal = dialect::refusal_reply(format, 400, error);
    return false;
}

char* formatted_request_body(json_object* request, formatted_chat* chat, const provider_entry* row) {
    const dialect::provider_row* provider = dialect::provider_row_for(row->dialect);
    const char* model = full_request_model(request, row);
    chat->wishes.model = model;
    if (provider->native != chat->format) return owned_text(provider->encode_request(chat->chat, model));
    // The same format at both ends: the client's JSON passes through.
    ptr body(provider->native == dialect::client_format::anthropic ? anthropic_same_format_body(request, model)
                                                                   : full_request_body(request, row));
    size_t len = 0;
    // Without escaping '/', so that the client's strings (a signature, say)
    // reach the provider byte for byte.
    const char* text = json_object_to_json_string_length(body.get(), k_compact, &len);
    if (text == nullptr) throw std::bad_alloc();
    return owned_text(std::string_view(text, len));
}
