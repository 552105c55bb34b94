// A full-mode chat's "retries" and "fallback" members: how often each row is
// tried again, and which other rows answer when the named one keeps failing.
// A fallback is "PROVIDER/MODEL" ("PROVIDER" alone: its default model), or
// {"provider": ..., "model": ..., "token": ...} when that row needs a key of
// its own: the request's "token" goes to the row it names, never elsewhere.
#pragma once

#include <string>
#include <vector>

struct json_object;
struct provider_entry;

namespace retry {

struct fallback_row {
    const provider_entry* row = nullptr;
    std::string model;
    std::string api_key;  // empty: none
};

struct retry_wishes {
    bool asked = false;  // the request has "retries" or "fallback"
    int retries = 0;
    std::vector<fallback_row> fallbacks;
};

// Reads both members of `request`. False with `*refusal` set to a sentence
// for the client when either is malformed or a fallback names no HTTP chat
// row; nothing has been sent anywhere yet.
bool read_retry_wishes(json_object* request, retry_wishes* out, std::string* refusal);

// Whether a row can answer a full-mode chat: an HTTP row that speaks one of
// the chat dialects (not the hosted service, not a companion).
bool row_answers_full_chat(const provider_entry* row);

}  // namespace retry
