#include "provider/translation.h"

#include "base/owned_memory.h"
#include "base/utf8_cut.h"
#include "provider/catalogue.h"

#include <curl/curl.h>
#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char* plain_text_copy(json_object* obj) {
    size_t len = 0;
    const char* text = json_object_to_json_string_length(obj, JSON_C_TO_STRING_PLAIN, &len);
    return text ? strndup(text, len) : nullptr;
}

// Anthropic takes no system role inside "messages"; role-less elements have no
// meaning there either.
json_object* anthropic_messages(json_object* messages) {
    json_object* kept = json_object_new_array();
    if (kept == nullptr || !json_object_is_type(messages, json_type_array)) return kept;
    size_t n = json_object_array_length(messages);
    for (size_t i = 0; i < n; ++i) {
        json_object* element = json_object_array_get_idx(messages, i);
        json_object* role = nullptr;
        if (!json_object_is_type(element, json_type_object)) continue;
        if (!json_object_object_get_ex(element, "role", &role) || role == nullptr) continue;
        if (json_object_is_type(role, json_type_string) && strcmp(json_object_get_string(role), "system") == 0)
            continue;
        json_object_array_add(kept, json_object_get(element));
    }
    return kept;
}

char* rebuilt_body_text(json_object* request, const provider_entry* row) {
    JsonPtr owned_body(json_object_new_object());
    json_object* body = owned_body.get();
    if (body == nullptr) return nullptr;
    // The names are literals or the request's own, and the request outlives
    // the body: json-c need not copy them. A name added twice still replaces
    // the value in place.
    auto add = [body](const char* name, json_object* value) {
        json_object_object_add_ex(body, name, value, JSON_C_OBJECT_ADD_CONSTANT_KEY);
    };

    json_object* member = nullptr;
    const char* model = row->default_model;
    if (json_object_object_get_ex(request, "model", &member) && json_object_is_type(member, json_type_string) &&
        json_object_get_string_len(member) > 0)
        model = json_object_get_string(member);
    json_object* messages = nullptr;
    json_object_object_get_ex(request, "messages", &messages);  // a JSON null leaves it null

    if (row->dialect == provider_dialect::anthropic) {
        add("model", json_object_new_string(model));
        add("max_tokens", json_object_new_int(4096));
        add("messages", anthropic_messages(messages));
    } else {
        if (messages != nullptr) add("messages", json_object_get(messages));
        add("model", json_object_new_string(model));
    }

    // Adding a name the body already has replaces the value in place, so a
    // request's own "max_tokens" keeps the second position.
    json_object_object_foreach(request, key, value) {
        if (strcmp(key, "token") == 0 || strcmp(key, "provider") == 0 || strcmp(key, "model") == 0 ||
            strcmp(key, "messages") == 0)
            continue;
        add(key, json_object_get(value));
    }
    return plain_text_copy(body);
}

}  // namespace

char* provider_body_text(json_object* request, const provider_entry* row, request_kind kind) {
    switch (kind) {
        case request_kind::model_list:
        case request_kind::embeddings:    // their bodies are made by provider/other_kinds.h
        case request_kind::count_tokens:
            return nullptr;
        case request_kind::command:
            return plain_text_copy(request);
        case request_kind::chat:
            break;
    }
    if (row->dialect == provider_dialect::hosted) {
        json_object_object_del(request, "token");
        return plain_text_copy(request);
    }
    return rebuilt_body_text(request, row);
}

namespace {

curl_slist* content_type_only() { return curl_slist_append(nullptr, "Content-Type: application/json"); }

// The line carrying the key, cut to 1023 bytes without splitting a character.
void format_key_line(char (&line)[1024], const char* prefix, const char* api_key) {
    size_t key_len = utf8_cut_length(api_key, sizeof line - 1 - strlen(prefix));
    snprintf(line, sizeof line, "%s%.*s", prefix, static_cast<int>(key_len), api_key);
}

}  // namespace

curl_slist* header_list_for(const char* api_key, bool uses_x_api_key) {
    if (api_key == nullptr || api_key[0] == '\0') return content_type_only();

    char key_line[1024];
    if (uses_x_api_key) {
        format_key_line(key_line, "x-api-key: ", api_key);
        curl_slist* list = curl_slist_append(nullptr, key_line);
        if (list == nullptr) return content_type_only();
        curl_slist* more = curl_slist_append(list, "anthropic-version: 2023-06-01");
        if (more == nullptr) {
            curl_slist_free_all(list);
            return content_type_only();
        }
        more = curl_slist_append(more, "Content-Type: application/json");
        if (more == nullptr) curl_slist_free_all(list);
        return more;
    }
    format_key_line(key_line, "Authorization: Bearer ", api_key);
    curl_slist* list = curl_slist_append(nullptr, key_line);
    if (list == nullptr) return content_type_only();
    curl_slist* more = curl_slist_append(list, "Content-Type: application/json");
    if (more == nullptr) curl_slist_free_all(list);
    return more;
}
