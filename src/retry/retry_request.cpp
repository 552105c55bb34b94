#include "retry/retry_request.h"

#include "dialect/dialect_table.h"
#include "provider/catalogue.h"
#include "retry/retry_policy.h"

#include <json-c/json.h>

#include <optional>
#include <string_view>

namespace retry {

bool row_answers_full_chat(const provider_entry* row) {
    if (row == nullptr || row->companion != nullptr || row->chat_url == nullptr) return false;
    return dialect::provider_row_for(row->dialect) != nullptr;  // a chat dialect's codecs read its answers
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

bool refuse_entry(std::string_view entry, const char* why, std::string* refusal) {
    *refusal = "\"fallback\" entry \"" + std::string(entry) + "\" " + why;
    return false;
}

// Fills the row and model from a provider name and an optional model.
bool name_row(std::string_view name, std::optional<std::string_view> model, std::string_view entry,
              fallback_row* out, std::string* refusal) {
    const std::string provider(name);
    const provider_entry* row = provider.find('\0') == std::string::npos ? provider_lookup(provider.c_str()) : nullptr;
    if (!row_answers_full_chat(row)) return refuse_entry(entry, "names no provider that answers full-mode chats", refusal);
    out->row = row;
    out->model = model ? std::string(*model) : std::string(row->default_model);
    if (out->model.empty()) return refuse_entry(entry, "has an empty model", refusal);
    return true;
}

std::string_view text_of(json_object* value) {
    return {json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value))};
}

bool read_fallback(json_object* entry, fallback_row* out, std::string* refusal) {
    if (json_object_is_type(entry, json_type_string)) {
        const std::string_view text = text_of(entry);
        // The model may hold slashes of its own ("meta-llama/..."): the provider ends at the first.
        const size_t slash = text.find('/');
        if (slash == std::string_view::npos) return name_row(text, std::nullopt, text, out, refusal);
        return name_row(text.substr(0, slash), text.substr(slash + 1), text, out, refusal);
    }
    if (!json_object_is_type(entry, json_type_object)) {
        *refusal = "each \"fallback\" entry is \"PROVIDER/MODEL\" or an object with \"provider\"";
        return false;
    }
    json_object *provider = nullptr, *model = nullptr, *token = nullptr;
    if (!json_object_object_get_ex(entry, "provider", &provider) || !json_object_is_type(provider, json_type_string)) {
        *refusal = "each \"fallback\" object names its \"provider\" as a string";
        return false;
    }
    const std::string_view name = text_of(provider);
    std::optional<std::string_view> model_text;
    if (json_object_object_get_ex(entry, "model", &model)) {
        if (!json_object_is_type(model, json_type_string)) return refuse_entry(name, "has a \"model\" that is no string", refusal);
        model_text = text_of(model);
    }
    if (!name_row(name, model_text, name, out, refusal)) return false;
    if (json_object_object_get_ex(entry, "token", &token)) {
        if (!json_object_is_type(token, json_type_string)) return refuse_entry(name, "has a \"token\" that is no string", refusal);
        const std::string_view key = text_of(token);
        // As for the request's own key: a line break would start a header of the client's choosing.
        if (key.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
            return refuse_entry(name, "has a \"token\" with a line break or NUL", refusal);
        out->api_key = std::string(key);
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
