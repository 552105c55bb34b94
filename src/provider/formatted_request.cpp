#include "provider/formatted_request.h"

#include "base/json_build.h"
#include "provider/catalogue.h"
#include "provider/full_translation.h"
#include "provider/local_addresses.h"

#include <cstdlib>
#include <cstring>
#include <new>

using namespace json_build;

namespace {

// A request for a row that speaks its format: every member as the client
// wrote it (Anthropic's cache_control, thinking blocks with their signatures,
// documents, metadata, beta members; Responses' built-in tools and encrypted
// reasoning), the model first as the daemon chose it.
json_object* same_format_body(json_object* request, const char* model) {
    ptr body(allocated(json_object_new_object()));
    add(body.get(), "model", new_string(model));
    json_object_object_foreach(request, key, value) {
        std::string_view name = key;
        if (name == "reply" || name == "provider" || name == "token" || name == "format" || name == "model" ||
            name == "headers")
            continue;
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

bool read_formatted_request(std::string_view text, dialect::client_format format, const provider_entry* row,
                            formatted_chat* out, std::string* refusal) {
    out->format = format;
    out->provider = dialect::provider_row_for(row->dialect);
    out->url = chat_url_of(row);
    const char* responses_url = responses_url_of(row);
    if (format == dialect::client_format::responses && responses_url != nullptr) {
        out->provider = &dialect::responses_provider_row();
        out->url = responses_url;
    }
    std::string error;
    if (!dialect::client_row_for(format).decode_request(text, &out->chat, &error, &out->wishes)) {
        *refusal = dialect::refusal_reply(format, 400, error);
        return false;
    }
    // Only OpenAI keeps responses; elsewhere a stored answer could never be
    // asked for again, so the client learns it now rather than later.
    if (out->chat.opts.store && out->provider->native != dialect::client_format::responses) {
        *refusal = dialect::refusal_reply(format, 400,
                                          "\"store\": true needs a provider that keeps responses, and this one "
                                          "keeps none: send \"store\": false with the whole input");
        return false;
    }
    return true;
}

char* formatted_request_body(json_object* request, formatted_chat* chat, const provider_entry* row) {
    const dialect::provider_row* provider = chat->provider;
    const char* model = full_request_model(request, row);
    chat->wishes.model = model;
    if (provider->native != chat->format) return owned_text(provider->encode_request(chat->chat, model));
    // The same format at both ends: the client's JSON passes through.
    // OpenAI chat's own rules (the usage chunk the ledger needs) stay with it.
    ptr body(provider->native == dialect::client_format::openai_chat ? full_request_body(request, row)
                                                                     : same_format_body(request, model));
    size_t len = 0;
    // Without escaping '/', so that the client's strings (a signature, say)
    // reach the provider byte for byte.
    const char* text = json_object_to_json_string_length(body.get(), k_compact, &len);
    if (text == nullptr) throw std::bad_alloc();
    return owned_text(std::string_view(text, len));
}
