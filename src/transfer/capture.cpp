#include "transfer/capture.h"

#include "client/client_conn.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>

size_t on_response_body(char* bytes, size_t size, size_t count, void* userdata) noexcept {
    auto* resp = static_cast<response_buffer*>(userdata);
    size_t n = size * count;
    if (n > k_max_response_len - resp->len) {
        resp->over_limit = true;
        return CURL_WRITEFUNC_ERROR;
    }
    uint64_t need = resp->len + n + 1;
    if (resp->cap < need) {
        uint64_t cap = resp->cap ? resp->cap * 2 : 4096;
        while (cap < need) cap *= 2;
        // The last doubling stops at the largest body, not twice beyond it.
        if (cap > k_max_response_len + 1) cap = k_max_response_len + 1;
        char* grown = static_cast<char*>(realloc(resp->data.get(), cap));
        if (grown == nullptr) return 0;  // libcurl ends the transfer with a write error
        (void)resp->data.release();
        resp->data.reset(grown);
        resp->cap = cap;
    }
    if (n > 0) memcpy(resp->data.get() + resp->len, bytes, n);
    resp->len += n;
    resp->data.get()[resp->len] = '\0';
    return n;
}

namespace {

bool has_prefix_nocase(const char* line, size_t len, const char* prefix) {
    size_t prefix_len = strlen(prefix);
    return len >= prefix_len && strncasecmp(line, prefix, prefix_len) == 0;
}

bool contains_nocase(const char* text, size_t len, const char* needle) {
    size_t needle_len = strlen(needle);
    for (size_t i = 0; i + needle_len <= len; ++i)
        if (strncasecmp(text + i, needle, needle_len) == 0) return true;
    return false;
}

}  // namespace

size_t on_response_header(char* line, size_t size, size_t count, void* userdata) noexcept {
    auto* captures = static_cast<response_headers*>(userdata);
    size_t len = size * count;
    if (has_prefix_nocase(line, len, "X-QVR-Token:")) {
        size_t start = 12;
        while (start < len && (line[start] == ' ' || line[start] == '\t')) ++start;
        size_t end = start;
        while (end < len && line[end] != '\r' && line[end] != '\n') ++end;
        captures->resp_token.reset(strndup(line + start, end - start));
    } else if (has_prefix_nocase(line, len, "Content-Encoding:") && contains_nocase(line, len, "gzip")) {
        captures->resp_gzip = 1;
    }
    return len;
}
