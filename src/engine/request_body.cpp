#include "engine/request_body.h"

#include "client/client_conn.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// CURLOPT_READFUNCTION; userdata is the record, whose body is read on.
size_t on_request_body_read(char* buffer, size_t size, size_t count, void* record) noexcept {
    auto* conn = static_cast<client_conn*>(record);
    const size_t left = conn->http.body_len - conn->http.body_read;
    const size_t taken = left < size * count ? left : size * count;
    memcpy(buffer, conn->http.body.get() + conn->http.body_read, taken);
    conn->http.body_read += taken;
    return taken;
}

// CURLOPT_SEEKFUNCTION; userdata is the record. libcurl rewinds only to send
// again. An HTTP/2 stream the server refused (RST_STREAM(REFUSED_STREAM), or
// a GOAWAY below it: libcurl closes it as refused) ends without a failure
// text, and may be sent again; every other end that leads libcurl to retry
// (a connection reset or broken after the request went out) has filled the
// error buffer first, and is not. Nor is an HTTP/1.1 request: a connection
// that closed before any answer may have served it all the same.
int on_request_body_rewind(void* record, curl_off_t offset, int origin) noexcept {
    auto* conn = static_cast<client_conn*>(record);
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    if (conn->http.error_text[0] != '\0' || conn->http.easy == nullptr) return CURL_SEEKFUNC_FAIL;
    // Only HTTP/2 can say that a stream went unprocessed; over HTTP/1.1 a
    // connection that closes without an answer may have served the request.
    const char* scheme = nullptr;
    curl_easy_getinfo(conn->http.easy, CURLINFO_SCHEME, &scheme);
    if (scheme == nullptr || strcasecmp(scheme, "https") != 0) return CURL_SEEKFUNC_FAIL;
    conn->http.body_read = 0;
    return CURL_SEEKFUNC_OK;
}

}  // namespace

void configure_request_body(client_conn& conn, CURL* easy) {
    conn.http.body_len = strlen(conn.http.body.get());
    conn.http.body_read = 0;
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_request_body_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &conn);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, on_request_body_rewind);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &conn);
    // Announced as before (Content-Length), never sent chunked.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(conn.http.body_len));
    // libcurl sends a body in pieces of its upload buffer (64 KiB unless
    // told), each a round of the loop with its own send, a failing receive
    // and polls; a large body goes in one piece of its own size instead.
    // The buffer is made per transfer, so small bodies keep the default.
    constexpr size_t k_default_piece = 64 * 1024;
    constexpr size_t k_largest_piece = 2 * 1024 * 1024;  // libcurl takes no more
    if (conn.http.body_len > k_default_piece) {
        const size_t piece = conn.http.body_len < k_largest_piece ? conn.http.body_len : k_largest_piece;
        curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(piece));
    }
}
