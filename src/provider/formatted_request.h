// Full-mode chats whose request names a format ("format": "openai",
// "anthropic" or "responses"): the request read by that format's decoder, and
// the provider body made of it. Where the row speaks the client's format the
// client's own JSON passes through, only the daemon's members (provider,
// token, reply, format) taken out and the model chosen as for every full-mode
// chat; otherwise the canonical chat is written by the row's encoder. A
// Responses request to the openai row goes to OpenAI's Responses endpoint.
#pragma once

#include "dialect/dialect_table.h"

#include <string>
#include <string_view>

struct json_object;
struct provider_entry;

struct formatted_chat {
    dialect::client_format format;
    const dialect::provider_row* provider;  // what the chat's provider speaks
    const char* url;                        // where it goes
    canonical::chat_request chat;
    dialect::answer_wishes wishes;
};

// Reads the request's text in its format, for `row` (an HTTP chat row).
// False when it is no request of that format, or asks what the row cannot
// do: *refusal is then the client's reply, the format's error object for a
// 400 naming what is wrong. Throws std::bad_alloc.
bool read_formatted_request(std::string_view text, dialect::client_format format, const provider_entry* row,
                            formatted_chat* out, std::string* refusal);

// The provider body for `row` (an HTTP chat row) as malloc'd text, owned by
// the caller; also names the chosen model in chat->wishes. `request` is the
// parsed text (borrowed). Throws std::bad_alloc.
char* formatted_request_body(json_object* request, formatted_chat* chat, const provider_entry* row);
