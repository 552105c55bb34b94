// The request body as libcurl reads it. libcurl sends a request again on a
// fresh connection when the one it used died before any answer arrived,
// which an HTTP/2 server may well have processed (a GOAWAY whose last stream
// id covers the stream, then the connection breaks): a chat billed twice.
// To send again, libcurl must first rewind the body, and the rewind is
// refused unless the request provably went unprocessed.
#pragma once

#include <curl/curl.h>

#include <cstddef>

struct client_conn;

// CURLOPT_READFUNCTION; userdata is the record, whose body is read on.
size_t on_request_body_read(char* buffer, size_t size, size_t count, void* record) noexcept;

// CURLOPT_SEEKFUNCTION; userdata is the record. libcurl rewinds only to send
// again. An HTTP/2 stream the server refused (RST_STREAM(REFUSED_STREAM), or
// a GOAWAY below it: libcurl closes it as refused) ends without a failure
// text, and may be sent again; every other end that leads libcurl to retry
// (a connection reset or broken after the request went out) has filled the
// error buffer first, and is not. Nor is an HTTP/1.1 request: a connection
// that closed before any answer may have served it all the same.
int on_request_body_rewind(void* record, curl_off_t offset, int origin) noexcept;

// Has libcurl read the record's body through the two callbacks above.
void configure_request_body(client_conn& conn, CURL* easy);
