// The journal's "prompt" member as JSON text. A chat's prompt is made of the
// request's message texts, which the provider body carries too; for a large
// message, escaping it is most of the daemon's work. So each text is escaped
// by json-c once, and both the body and the journal line print that result.
#pragma once

struct json_object;

namespace canonical {
struct chat_request;
}

// The JSON text (quoted and escaped, as json-c serialises a string) of the
// texts of the request's "messages" joined by newlines, malloc'd; null when
// the member is absent, null or not an array, or memory runs out.
// Each message text keeps its own JSON text and prints it from then on
// wherever it is serialised, so the provider body does not escape it again.
char* prompt_json_text(json_object* request);

// The text `prompt_json_text` joins, unescaped (malloc'd), or null as there.
char* join_prompt(json_object* request);

// The same member for a request read in a client format (the decoded chat):
// the system texts, then every turn's texts and its tool results' texts, in
// order, joined by newlines, each up to its first NUL. So a conversation
// records one prompt in every format, and what a request without a format
// records when its messages' contents are strings. Reasoning, tool calls,
// images and documents add nothing. Throws std::bad_alloc.
char* chat_prompt_json_text(const canonical::chat_request& chat);
