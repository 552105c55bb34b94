#include "provider/translation.h"

#include "base/owned_memory.h"
#include "base/utf8_cut.h"
#include "dialect/dialect_table.h"
#include "provider/catalogue.h"

#include <curl/curl.h>
#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

char* plain_text_copy(json_object* obj) {
    size_t len = 0;
    const char* text = json_object_to_json_string_length(obj, JSON_C_TO_STRING_PLAIN, &len);
    return text ? strndup(text, len) : nullptr;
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
    const dialect::dialect_row& dialect = dialect::dialect_row_of(row->dialect);
    if (dialect.passes_through) {
        json_object_object_del(request, "token");
        return plain_text_copy(request);
    }
    // A companion's chat is relayed as the client's own frame: it has no body of ours.
    if (dialect.plain_chat_body == nullptr) return nullptr;
    return dialect.plain_chat_body(request, row->default_model);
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

namespace {

constexpr size_t k_max_client_header_len = 1024;

std::string printable_member(json_object* headers, const char* name) {
    json_object* value = nullptr;
    if (!json_object_object_get_ex(headers, name, &value) || !json_object_is_type(value, json_type_string)) return {};
    const std::string text(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
    if (text.size() > k_max_client_header_len) return {};
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7e) return {};
    return text;
}

}  // namespace

anthropic_client_headers anthropic_headers_of(json_object* request) {
    json_object* headers = nullptr;
    if (!json_object_object_get_ex(request, "headers", &headers) || !json_object_is_type(headers, json_type_object))
        return {};
    return {printable_member(headers, "anthropic-version"), printable_member(headers, "anthropic-beta")};
}

curl_slist* with_anthropic_headers(curl_slist* list, const anthropic_client_headers& client) {
    if (list == nullptr || (client.version.empty() && client.beta.empty())) return list;
    constexpr std::string_view version_prefix = "anthropic-version:";
    curl_slist* rebuilt = nullptr;
    auto append = [&rebuilt](const std::string& line) {
        curl_slist* more = curl_slist_append(rebuilt, line.c_str());
        if (more == nullptr) {
            curl_slist_free_all(rebuilt);
            rebuilt = nullptr;
            return false;
        }
        rebuilt = more;
        return true;
    };
    bool ok = true;
    for (curl_slist* line = list; ok && line != nullptr; line = line->next) {
        if (!client.version.empty() && std::string_view(line->data).starts_with(version_prefix)) continue;
        ok = append(line->data);
    }
    if (ok && !client.version.empty()) ok = append("anthropic-version: " + client.version);
    if (ok && !client.beta.empty()) ok = append("anthropic-beta: " + client.beta);
    curl_slist_free_all(list);
    return ok ? rebuilt : nullptr;
}
