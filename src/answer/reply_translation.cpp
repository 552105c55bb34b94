#include "answer/reply_translation.h"

#include "base/json_build.h"
#include "base/owned_memory.h"
#include "base/utf8_cut.h"
#include "base/utf8_repair.h"
#include "dialect/dialect_table.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

namespace {

// json-c reports no memory with a null result; the reply path handles it as
// std::string does, with std::bad_alloc.
json_object* allocated(json_object* obj) {
    if (obj == nullptr) throw std::bad_alloc();
    return obj;
}

bool member(json_object* obj, const char* name, json_object** value) {
    return json_object_object_get_ex(obj, name, value) && *value != nullptr;
}

// Builds {name: text} and serialises it; owns nothing afterwards.
std::string single_member_object(const char* name, const std::string& text, int flags) {
    JsonPtr obj(allocated(json_object_new_object()));
    json_object* value = allocated(json_object_new_string_len(text.data(), static_cast<int>(text.size())));
    // `name` is a literal: json-c need not copy it.
    if (json_object_object_add_ex(obj.get(), name, value, JSON_C_OBJECT_ADD_KEY_IS_NEW | JSON_C_OBJECT_ADD_CONSTANT_KEY) !=
        0) {
        json_object_put(value);
        throw std::bad_alloc();
    }
    return json_build::text_of(obj.get(), flags);
}

// "<prefix><text>" cut to 1023 bytes without splitting a character of the
// text, bad bytes already replaced.
std::string prefixed_and_cut(std::string_view prefix, std::string_view text) {
    std::string scratch;
    text = utf8_valid_view(text, &scratch);  // before the cut, so that the text stays within its bound
    std::string out(prefix);
    out.append(text.substr(0, utf8_cut_length(text, 1023 - prefix.size())));
    return out;
}

}  // namespace

bool find_token_counts(json_object* body, provider_dialect dialect, json_object** tokens_in,
                       json_object** tokens_out) {
    json_object *in = nullptr, *out = nullptr;
    const bool found = dialect::dialect_row_of(dialect).plain_token_counts(body, &in, &out);
    *tokens_in = found ? in : nullptr;
    *tokens_out = found ? out : nullptr;
    return found;
}

std::string provider_error_text(json_object* error_member) {
    size_t len = 0;
    const char* text = json_object_to_json_string_length(error_member, JSON_C_TO_STRING_SPACED, &len);
    if (text == nullptr) throw std::bad_alloc();
    return prefixed_and_cut("Provider Error: ", std::string_view(text, len));
}

chat_content chat_content_from_body(provider_dialect dialect, json_object* parsed, const char* body, size_t body_len) {
    chat_content result{std::string(body ? body : "", body ? body_len : 0), false};
    if (parsed == nullptr) return result;

    json_object* found = nullptr;
    if (member(parsed, "error", &found)) {
        result.text = provider_error_text(found);
        result.from_error_member = true;
        return result;
    }
    json_object* content = dialect::dialect_row_of(dialect).plain_answer_text(parsed);
    if (content != nullptr) {
        if (json_object_is_type(content, json_type_string)) {
            result.text.assign(json_object_get_string(content),
                               static_cast<size_t>(json_object_get_string_len(content)));
        } else {
            const char* text = json_object_get_string(content);
            if (text == nullptr) throw std::bad_alloc();
            result.text = text;
        }
    }
    return result;
}

std::string content_reply(const std::string& text) {
    return single_member_object("content", text, JSON_C_TO_STRING_PLAIN);
}

std::optional<std::string> model_list_reply(provider_dialect dialect, json_object* parsed) {
    if (parsed == nullptr) return std::nullopt;

    // A provider refusing the key answers with an "error" member: report it
    // instead of an empty list that hides the reason.
    json_object* error = nullptr;
    if (member(parsed, "error", &error))
        return single_member_object("error", provider_error_text(error), JSON_C_TO_STRING_SPACED);

    const dialect::dialect_row& row = dialect::dialect_row_of(dialect);
    const char* list_name = row.model_list_member;
    const char* item_name = row.model_name_member;
    JsonPtr reply(allocated(json_object_new_object()));
    json_object* names = allocated(json_object_new_array());
    if (json_object_object_add(reply.get(), "models", names) != 0) {
        json_object_put(names);
        throw std::bad_alloc();
    }
    json_object* list = nullptr;
    if (json_object_object_get_ex(parsed, list_name, &list) && json_object_is_type(list, json_type_array)) {
        size_t n = json_object_array_length(list);
        for (size_t i = 0; i < n; ++i) {
            json_object* element = json_object_array_get_idx(list, i);
            json_object* name = nullptr;
            if (!json_object_is_type(element, json_type_object) || !json_object_object_get_ex(element, item_name, &name) ||
                !json_object_is_type(name, json_type_string))
                continue;
            if (json_object_array_add(names, json_object_get(name)) != 0) {
                json_object_put(name);
                throw std::bad_alloc();
            }
        }
    }
    return json_build::text_of(reply.get(), JSON_C_TO_STRING_PLAIN);
}

std::string failed_transfer_reply(const char* error_text, std::string* journal_text) {
    std::string text = prefixed_and_cut("Provider error: ", error_text);
    if (journal_text) *journal_text = text;
    return single_member_object("error", text, JSON_C_TO_STRING_SPACED);
}
