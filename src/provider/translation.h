// Provider request translation: the HTTP body in the provider's dialect
// (OpenAI-compatible or Anthropic Messages, or passed through) and the header
// list carrying the API key in the provider's style.
#pragma once

#include "provider/request_kind.h"

#include <string>

struct curl_slist;
struct json_object;
struct provider_entry;

// The body text (malloc'd) for a request, or null for a model-list GET, a
// companion's chat (relayed as it came), the other kinds, or when
// memory runs out. A hosted-service chat loses its "token" member in `request`.
char* provider_body_text(json_object* request, const provider_entry* row, request_kind kind);

// The header lines for a key (null or empty: none) in the row's style; null when
// the list cannot be built.
curl_slist* header_list_for(const char* api_key, bool uses_x_api_key);

// Anthropic's version and beta flags as the client named them in the
// request's opt-in "headers" member ({"anthropic-version": "...",
// "anthropic-beta": "..."}); empty when not named, or when a value holds
// anything but printable ASCII.
struct anthropic_client_headers {
    std::string version;
    std::string beta;
};
anthropic_client_headers anthropic_headers_of(json_object* request);

// `list` (owned) with the client's version in place of the default one and
// its beta flags added; null when memory runs out.
curl_slist* with_anthropic_headers(curl_slist* list, const anthropic_client_headers& client);
