// Fuzzes what a provider controls: its response body, as libcurl hands it to
// the capture callback piece by piece, and the
// client's reply translated from them in every form the completion path
// builds (chat content, model list, failed transfer).
//
// Checks: the capture holds exactly the bytes delivered; every reply is JSON;
// the chat reply carries the translated text, bad UTF-8 replaced; every reply
// is valid UTF-8, whatever the body held.
#include "fuzz_check.h"
#include "fuzz_json.h"
#include "client/client_conn.h"
#include "provider/catalogue.h"
#include "transfer/capture.h"
#include "answer/reply_translation.h"
#include "base/utf8_repair.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <json-c/json.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The rows whose answers are read differently, and one that stands for the rest.
const char* const k_rows[] = {"openai", "anthropic", "ollama", "vaska"};


json_object* parse_text(const std::string& text, bool validate_utf8) {
    return parse_whole_json(text.data(), text.size(), validate_utf8);
}

bool parses(const std::string& text, bool validate_utf8) {
    json_object* parsed = parse_text(text, validate_utf8);
    json_object_put(parsed);
    return parsed != nullptr;
}

// Hands `bytes` over the way libcurl does: a buffer of exactly that length.
size_t deliver_body(const std::string& bytes, response_buffer* resp) {
    std::vector<char> copy(bytes.begin(), bytes.end());
    return on_response_body(copy.data(), 1, copy.size(), resp);
}


// The body parsed once, as the completion path does, for every reply built from it.
json_object* parse_body(const response_buffer& resp) { return resp.data ? json_tokener_parse(resp.data.get()) : nullptr; }

void check_chat_reply(const char* row, const response_buffer& resp) {
    json_object* body = parse_body(resp);
    chat_content content = chat_content_from_body(provider_lookup(row)->dialect, body, resp.data.get(), resp.data ? resp.len : 0);
    json_object_put(body);
    std::string reply = content_reply(content.text);
    json_object* parsed = parse_text(reply, false);
    FUZZ_CHECK(parsed != nullptr);
    json_object* text = nullptr;
    FUZZ_CHECK(json_object_object_get_ex(parsed, "content", &text) && json_object_is_type(text, json_type_string));
    // The text as it stands, bad UTF-8 replaced.
    std::string shown = content.text;
    utf8_repair(shown);
    FUZZ_CHECK(static_cast<size_t>(json_object_get_string_len(text)) == shown.size() &&
               memcmp(json_object_get_string(text), shown.data(), shown.size()) == 0);
    json_object_put(parsed);
    FUZZ_CHECK(parses(reply, true));
}

void check_model_list_reply(const char* row, const response_buffer& resp) {
    json_object* body = parse_body(resp);
    std::optional<std::string> reply = model_list_reply(provider_lookup(row)->dialect, body);
    json_object_put(body);
    if (!reply) return;
    FUZZ_CHECK(parses(*reply, false));
    FUZZ_CHECK(parses(*reply, true));
}

void check_failed_transfer_reply(const std::string& error_text) {
    std::string journal_text;
    std::string reply = failed_transfer_reply(error_text.c_str(), &journal_text);
    json_object* parsed = parse_text(reply, false);
    FUZZ_CHECK(parsed != nullptr);
    json_object* text = nullptr;
    FUZZ_CHECK(json_object_object_get_ex(parsed, "error", &text));
    FUZZ_CHECK(journal_text == json_object_get_string(text));
    FUZZ_CHECK(journal_text.rfind("Provider error: ", 0) == 0);
    json_object_put(parsed);
    FUZZ_CHECK(parses(reply, true));
}

void check_token_counts(const char* row, const response_buffer& resp) {
    json_object* parsed = resp.data ? json_tokener_parse(resp.data.get()) : nullptr;
    json_object *in = nullptr, *out = nullptr;
    if (parsed != nullptr && find_token_counts(parsed, provider_lookup(row)->dialect, &in, &out)) {
        // What the ledger adds; any member type must read as a number.
        (void)json_object_get_int64(in);
        (void)json_object_get_int64(out);
    }
    json_object_put(parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const char* row = k_rows[input.ConsumeIntegralInRange<size_t>(0, std::size(k_rows) - 1)];
    const size_t header_count = input.ConsumeIntegralInRange<size_t>(0, 4);
    const size_t piece = input.ConsumeIntegralInRange<size_t>(1, 4096);
    // libcurl's error buffer holds at most 255 characters and a terminator.
    std::string error_text = input.ConsumeRandomLengthString(255);
    error_text.resize(strnlen(error_text.c_str(), error_text.size()));

    // Header lines stay in the input's layout (the seeds carry some), but no
    // header is captured any more: they are only consumed.
    for (size_t i = 0; i < header_count; ++i) input.ConsumeRandomLengthString(300);

    const std::string body = input.ConsumeRemainingBytesAsString();
    response_buffer resp{};
    for (size_t off = 0; off < body.size(); off += piece) {
        std::string part = body.substr(off, piece);
        FUZZ_CHECK(deliver_body(part, &resp) == part.size());
    }
    if (!body.empty()) {
        FUZZ_CHECK(resp.len == body.size() && memcmp(resp.data.get(), body.data(), body.size()) == 0);
        FUZZ_CHECK(resp.data.get()[resp.len] == '\0' && resp.cap > resp.len);
    }

    // A body that does not parse is passed on whole, bytes after a NUL included.
    check_chat_reply(row, resp);
    check_model_list_reply(row, resp);
    check_token_counts(row, resp);
    check_failed_transfer_reply(error_text);
    return 0;
}
