#include "journal/prompt_text.h"

#include "dialect/canonical_chat.h"

#include <json-c/json.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// The string that an element adds to the prompt, or null when it adds nothing.
json_object* contributing_string(json_object* element) {
    json_object* content = nullptr;
    if (!json_object_is_type(element, json_type_object) || !json_object_object_get_ex(element, "content", &content) ||
        !json_object_is_type(content, json_type_string))
        return nullptr;
    return content;
}

json_object* messages_of(json_object* request) {
    json_object* messages = nullptr;
    if (!json_object_object_get_ex(request, "messages", &messages) || !json_object_is_type(messages, json_type_array))
        return nullptr;
    return messages;
}

// The prompt stops at a text's first NUL (json-c keeps the rest), so such a
// text's escaped form is not a piece of the prompt's.
bool holds_nul(json_object* string) {
    return strlen(json_object_get_string(string)) != static_cast<size_t>(json_object_get_string_len(string));
}

// json-c's text for `string`, kept on it (a copy: its own buffer is rewritten
// whenever it is serialised alone) and printed by json-c from then on.
const char* keep_json_text(json_object* string, size_t& len) {
    const char* text = json_object_to_json_string_length(string, JSON_C_TO_STRING_PLAIN, &len);
    if (text == nullptr) return nullptr;
    char* kept = static_cast<char*>(malloc(len + 1));
    if (kept == nullptr) return nullptr;
    memcpy(kept, text, len + 1);
    json_object_set_serializer(string, json_object_userdata_to_json_string, kept, json_object_free_userdata);
    return kept;
}

// The JSON text of a whole string, malloc'd (for the joined text when it cannot
// be put together from the kept pieces).
char* json_text_of(const char* raw) {
    json_object* string = json_object_new_string(raw);
    if (string == nullptr) return nullptr;
    size_t len = 0;
    const char* text = json_object_to_json_string_length(string, JSON_C_TO_STRING_PLAIN, &len);
    char* copy = text == nullptr ? nullptr : static_cast<char*>(malloc(len + 1));
    if (copy != nullptr) memcpy(copy, text, len + 1);
    json_object_put(string);
    return copy;
}

}  // namespace

char* join_prompt(json_object* request) {
    json_object* messages = messages_of(request);
    if (messages == nullptr) return nullptr;
    size_t n = json_object_array_length(messages);
    size_t total = 0;
    for (size_t i = 0; i < n; ++i)
        if (json_object* text = contributing_string(json_object_array_get_idx(messages, i)))
            total += strlen(json_object_get_string(text));
    char* prompt = static_cast<char*>(malloc(total + n + 1));
    if (prompt == nullptr) return nullptr;
    char* end = prompt;
    for (size_t i = 0; i < n; ++i) {
        json_object* text = contributing_string(json_object_array_get_idx(messages, i));
        if (text == nullptr) continue;  // adds nothing, not even a newline
        size_t len = strlen(json_object_get_string(text));
        memcpy(end, json_object_get_string(text), len);
        end += len;
        if (i + 1 < n) *end++ = '\n';
    }
    *end = '\0';
    return prompt;
}

char* prompt_json_text(json_object* request) {
    json_object* messages = messages_of(request);
    if (messages == nullptr) return nullptr;
    const size_t n = json_object_array_length(messages);
    // json-c escapes byte by byte, so the joined text's form is the texts'
    // forms (without their quotes) joined by the escaped newline.
    size_t total = 2;
    for (size_t i = 0; i < n; ++i) {
        json_object* text = contributing_string(json_object_array_get_idx(messages, i));
        if (text == nullptr) continue;
        if (holds_nul(text)) {
            char* raw = join_prompt(request);
            char* whole = raw == nullptr ? nullptr : json_text_of(raw);
            free(raw);
            return whole;
        }
        size_t len = 0;
        if (keep_json_text(text, len) == nullptr) return nullptr;
        total += len - 2 + (i + 1 < n ? 2 : 0);
    }
    char* joined = static_cast<char*>(malloc(total + 1));
    if (joined == nullptr) return nullptr;
    char* end = joined;
    *end++ = '"';
    for (size_t i = 0; i < n; ++i) {
        json_object* text = contributing_string(json_object_array_get_idx(messages, i));
        if (text == nullptr) continue;
        const char* kept = static_cast<const char*>(json_object_get_userdata(text));
        const size_t len = strlen(kept);
        memcpy(end, kept + 1, len - 2);
        end += len - 2;
        if (i + 1 < n) {
            memcpy(end, "\\n", 2);
            end += 2;
        }
    }
    *end++ = '"';
    *end = '\0';
    return joined;
}

char* chat_prompt_json_text(const canonical::chat_request& chat) {
    std::string joined;
    bool first = true;
    auto add = [&](const canonical::part& part) {
        if (part.kind != canonical::part_kind::text) return;
        if (!first) joined += '\n';
        joined.append(part.text.c_str());  // up to its first NUL, as for requests without a format
        first = false;
    };
    for (const canonical::part& part : chat.system) add(part);
    for (const canonical::message& turn : chat.messages)
        for (const canonical::part& part : turn.parts) {
            if (part.kind != canonical::part_kind::tool_result) {
                add(part);
                continue;
            }
            for (const canonical::part& given : part.content) add(given);
        }
    char* text = json_text_of(joined.c_str());
    if (text == nullptr) throw std::bad_alloc();
    return text;
}
