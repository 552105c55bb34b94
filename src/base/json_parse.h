// Parsing JSON texts with one json-c tokener kept for the process, instead of
// a tokener made and freed for every request and every answer.
#pragma once

#include <cstddef>

struct json_object;

// The value of the first `len` bytes of `text`, or null when they are not
// valid JSON (or memory runs out); the caller owns the result. Same result
// as a fresh tokener given the same bytes.
json_object* parse_json_bytes(const char* text, size_t len);

// The same for a NUL-terminated text of `len` bytes, read up to its first
// NUL as json_tokener_parse reads it.
json_object* parse_json_text(const char* text, size_t len);

// The tokener's error for the last parse, as text (for debug lines).
const char* last_json_parse_error();
