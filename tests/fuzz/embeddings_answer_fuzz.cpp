// Fuzzes what a provider controls in an embeddings answer, and what a client
// controls in an embeddings request: the scanner that finds the top-level
// members without parsing the vectors, and the body cut out of the request.
//
// Checks: whatever json-c reads as one object the scanner walks whole, with
// the same usage; every member it reports is a view of the text whose value
// ends where the scanner says; the body is never longer than the request
// and, for a request json-c reads, is an object with the same members but
// the daemon's own.
#include "fuzz_check.h"
#include "fuzz_json.h"
#include "base/json_scan.h"
#include "provider/other_kinds.h"
#include "answer/other_kind_answer.h"

#include <json-c/json.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// json-c's strict reading of the text, or null. json-c takes strings in
// single quotes even then, which JSON has not: such texts are left out.
json_object* strict_parse(std::string_view text) {
    if (text.find('\'') != std::string_view::npos) return nullptr;
    json_tokener* tokener = json_tokener_new();
    json_tokener_set_flags(tokener, JSON_TOKENER_STRICT);
    json_object* parsed = json_tokener_parse_ex(tokener, text.data(), static_cast<int>(text.size()));
    const bool whole = json_tokener_get_error(tokener) == json_tokener_success &&
                       json_tokener_get_parse_end(tokener) == text.size();
    json_tokener_free(tokener);
    if (whole && json_object_is_type(parsed, json_type_object)) return parsed;
    json_object_put(parsed);
    return nullptr;
}

bool is_daemons(const char* key) {
    return strcmp(key, "kind") == 0 || strcmp(key, "provider") == 0 || strcmp(key, "token") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    json_object* parsed = strict_parse(text);
    const bool escapes = text.find('\\') != std::string_view::npos;

    size_t members = 0;
    const bool whole = json_scan::for_each_member(text, [&](const json_scan::member& m) {
        FUZZ_CHECK(m.begin < m.end && m.end <= text.size());
        FUZZ_CHECK(text[m.begin] == '"');
        FUZZ_CHECK(m.key.data() == text.data() + m.begin + 1);
        FUZZ_CHECK(m.value.data() + m.value.size() == text.data() + m.end);
        FUZZ_CHECK(json_scan::value_end(m.value, 0) == m.value.size());
        ++members;
        return true;
    });
    if (parsed != nullptr) {
        FUZZ_CHECK(whole);
        if (!escapes) FUZZ_CHECK(members >= static_cast<size_t>(json_object_object_length(parsed)));
    }

    const auto facts = read_embeddings_answer(text, true);
    FUZZ_CHECK(facts.has_value() == whole);
    if (parsed != nullptr && !escapes) {
        json_object* usage = nullptr;
        json_object* tokens = nullptr;
        const bool counted = json_object_object_get_ex(parsed, "usage", &usage) &&
                             json_object_object_get_ex(usage, "prompt_tokens", &tokens) &&
                             json_object_is_type(tokens, json_type_int) && json_object_get_int64(tokens) >= 0;
        FUZZ_CHECK(facts->prompt_tokens.has_value() == counted);
        if (counted) FUZZ_CHECK(*facts->prompt_tokens == json_object_get_int64(tokens));
        json_object* vectors = nullptr;
        if (json_object_object_get_ex(parsed, "data", &vectors) && json_object_is_type(vectors, json_type_array))
            FUZZ_CHECK(facts->vectors == json_object_array_length(vectors));
    }

    std::string body(text);
    const size_t len = embeddings_body_in_place(body.data(), body.size());
    FUZZ_CHECK(len <= size);
    FUZZ_CHECK((len != 0) == whole);
    if (parsed != nullptr && len != 0 && body.find('\0') == len) {
        json_object* sent = parse_whole_json(body.data(), len);
        FUZZ_CHECK(json_object_is_type(sent, json_type_object));
        if (!escapes) {
            json_object_object_foreach(parsed, key, value) {
                (void)value;
                FUZZ_CHECK(json_object_object_get_ex(sent, key, nullptr) != is_daemons(key));
            }
            FUZZ_CHECK(!json_object_object_get_ex(sent, "kind", nullptr));
        }
        json_object_put(sent);
    }
    json_object_put(parsed);
    return 0;
}
