// Debug dumps of requests never show the API key: they serialise a request
// without its top-level "token" member. Without memory they show less, and
// never throw.
#pragma once

#include <string>

struct json_object;

// The object's text in json-c's form `flags`, leaving out a top-level "token".
std::string json_text_without_token(json_object* obj, int flags) noexcept;

// The same for a JSON text (an outgoing body), in json-c's plain form; a text
// that does not parse is not shown at all, since it cannot be checked for the key.
std::string body_text_without_token(const char* body_text) noexcept;
