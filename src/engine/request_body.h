// The request body as libcurl reads it. libcurl sends a request again on a
// fresh connection when the one it used died before any answer arrived,
// which an HTTP/2 server may well have processed (a GOAWAY whose last stream
// id covers the stream, then the connection breaks): a chat billed twice.
// To send again, libcurl must first rewind the body, and the rewind is
// refused unless the request provably went unprocessed.
#pragma once

struct client_conn;
typedef void CURL;

// Has libcurl read the record's body through a reader that rewinds only to
// send a request the provider refused unprocessed.
void configure_request_body(client_conn& conn, CURL* easy);
