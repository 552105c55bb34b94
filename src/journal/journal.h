// The request journal: with --log, one JSON line per answered chat on standard
// error. Routing captures a journal_entry; completion builds the line from it
// and writes it once the reply has been handed to the reply writer. It takes
// plain texts and numbers and knows nothing of connections or providers.
#pragma once

#include "base/owned_memory.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct json_object;

namespace canonical {
struct chat_request;
}

using journal_text = MallocPtr<char>;

// What routing knows of a chat, kept for its line.
struct journal_entry {
    journal_text request_id;  // null when no identity could be made
    journal_text model;       // null when its copy failed
    journal_text prompt;      // JSON text, quotes included (journal/prompt_text.h); null when
                              // "messages" is absent, null or not an array (in a request without a format)
    int64_t wall_start_sec = 0;
    int64_t wall_start_usec = 0;
};

// Identities are drawn from a pool that one system call fills for 16 of
// them (one pool in the loop's state); every byte is handed out once and then cleared.
struct request_id_pool {
    static constexpr size_t k_id_bytes = 16;
    unsigned char bytes[16 * k_id_bytes];
    size_t left = 0;
};

// What completion knows. Null texts leave their members out.
struct journal_outcome {
    const char* user;
    const char* provider;
    const char* response;
    int status_code;
    json_object* usage;       // taken over by journal_line_build; null: no "usage" member
    json_object* tool_calls;  // taken over likewise; null: no "tool_calls" member
    json_object* divavo = nullptr;  // likewise: who answered a chat that asked for retries, and its attempts
};

// A built and serialised line, independent of whoever supplied its texts.
struct journal_line {
    JsonPtr object;
    const char* text = nullptr;  // owned by `object` or `repaired`; null when there was no memory for the line
    size_t len = 0;
    // The text with bad UTF-8 replaced, when it had any: a buffer that stays
    // where it is when the line is moved, as `text` points into it.
    std::unique_ptr<char[]> repaired;
};

// Sets every member of `entry` from the parsed request; `default_model` stands
// in when the request names none.
void journal_capture(request_id_pool& ids, journal_entry& entry, json_object* request, const char* default_model);
// Likewise for a request that names its format, whose prompt is taken from
// `chat`, the request as its format's decoder read it. Throws std::bad_alloc.
void journal_capture(request_id_pool& ids, journal_entry& entry, json_object* request, const char* default_model,
                     const canonical::chat_request& chat);
// The line as of now (its timestamp and latency are taken here).
[[nodiscard]] journal_line journal_line_build(const journal_entry& entry, const journal_outcome& outcome);
// Writes the line with its newline in one system call when `fd` takes it
// whole; partial writes are continued. Write errors are ignored.
void journal_line_write(const journal_line& line, int fd);

// A new version-4 UUID text (malloc'd, 36 characters), or null.
char* make_request_id(request_id_pool& ids);
// "YYYY-MM-DDTHH:MM:SS.mmmZ" for a wall-clock reading; false when it cannot be converted.
bool format_timestamp(int64_t seconds, int64_t microseconds, char out[32]);
