// The request journal: with --log, one JSON line per answered chat on stderr.
// journal_capture takes what is known at routing; journal_write builds the line
// at completion.
#pragma once

#include <cstdint>

struct client_conn;
struct json_object;

void journal_capture(client_conn* conn, json_object* request);
// Does nothing unless log mode is on; takes over conn->usage_json.
void journal_write(client_conn* conn, const char* response_text, int status_code);

// A new version-4 UUID text (malloc'd, 36 characters), or null.
char* make_request_id();
// The texts of a request's "messages" joined by newlines (malloc'd), or null
// when the member is absent, null or not an array.
char* join_prompt(json_object* request);
// "YYYY-MM-DDTHH:MM:SS.mmmZ" for a wall-clock reading; false when it cannot be converted.
bool format_timestamp(int64_t seconds, int64_t microseconds, char out[32]);
