#include "engine/capture.h"

#include "client/client_conn.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>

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
