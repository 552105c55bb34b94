#include "retry/retry_request.h"

#include "provider/catalogue.h"
#include "retry/retry_policy.h"

#include <json-c/json.h>

#include <string_view>

namespace retry {

bool row_answers_full_chat(const provider_entry* row) {
    if (row == nullptr || row->companion != nullptr || row->chat_url == nullptr) return false;
    return row->dialect == provider_dialect::openai || row->dialect == provider_dialect::ollama ||
           row->dialect == provider_dialect::anthropic;
}

namespace {

bool read_retries(json_object* value, int* retries, std::string* refusal) {
    if (!json_object_is_type(value, json_type_int)) {
        *refusal = "\"retries\" is a whole number from 0 to 5";
        return false;
    }
    const int64_t n = json_object_get_int64(value);
    if (n < 0 || n > k_max_retries) {
        *refusal = "\"retries\" is a whole number from 0 to 5";
        return false;
    }
    *retries = static_cast<int>(n);
    return true;
}

bool read_fallback(json_object* entry, fallback_row* out, std::string* refusal) {
    if (!json_object_is_type(entry, json_type_string)) {
        *refusal = "each \"fallback\" entry is a string \"PROVIDER/MODEL\"";
        return false;
    }
    const std::string_view text(json_object_get_string(entry), static_cast<size_t>(json_object_get_string_len(entry)));
    // The model may hold slashes of its own ("meta-llama/..."): the provider ends at the first.
    const size_t slash = text.find('/');
    const std::string name(text.substr(0, slash));
    const provider_entry* row = name.find('\0') == std::string::npos ? provider_lookup(name.c_str()) : nullptr;
    if (!row_answers_full_chat(row)) {
        *refusal = "\"fallback\" entry \"" + std::string(text) + "\" names no provider that answers full-mode chats";
        return false;
    }
    out->row = row;
    out->model = slash == std::string_view::npos ? std::string(row->default_model) : std::string(text.substr(slash + 1));
    if (out->model.empty()) {
        *refusal = "\"fallback\" entry \"" + std::string(text) + "\" has an empty model";
        return false;
    }
    return true;
}

}  // namespace

bool read_retry_wishes(json_object* request, retry_wishes* out, std::string* refusal) {
    *out = retry_wishes{};
    json_object* value = nullptr;
    if (json_object_object_get_ex(request, "retries", &value)) {
        out->asked = true;
        if (!read_retries(value, &out->retries, refusal)) return false;
    }
    if (json_object_object_get_ex(request, "fallback", &value)) {
        out->asked = true;
        if (!json_object_is_type(value, json_type_array)) {
            *refusal = "\"fallback\" is an array of \"PROVIDER/MODEL\" strings";
            return false;
        }
        const size_t n = json_object_array_length(value);
        if (n > k_max_fallbacks) {
            *refusal = "\"fallback\" names at most 4 rows";
            return false;
        }
        out->fallbacks.resize(n);
        for (size_t i = 0; i < n; ++i)
            if (!read_fallback(json_object_array_get_idx(value, i), &out->fallbacks[i], refusal)) return false;
    }
    return true;
}

}  // namespace retry
