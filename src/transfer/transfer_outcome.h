// What a finished transfer amounts to, beyond libcurl's result code: an
// answer that arrived whole is kept even when libcurl failed the transfer
// afterwards, and a failure always has a text to show.
#pragma once

#include <curl/curl.h>

#include <cstddef>

// What libcurl knows of a finished transfer's answer.
struct answer_facts {
    long status = 0;                // CURLINFO_RESPONSE_CODE; 0 when no status line arrived
    curl_off_t content_length = -1; // CURLINFO_CONTENT_LENGTH_DOWNLOAD_T; -1 when not announced
    curl_off_t received = 0;        // CURLINFO_SIZE_DOWNLOAD_T: body bytes as sent, before decoding
};
answer_facts answer_facts_of(CURL* easy);

// True when a failed transfer still brought its whole answer: a status came,
// and the body is complete by its announced length or, without one, by the
// end of its HTTP/2 stream. A server may answer before it has read the whole
// request body and then end the stream with RST_STREAM(NO_ERROR) (RFC 9113
// section 8.1); libcurl 7.88 then fails the upload it still had to finish.
// It reports that as a stream error without a text, while every stream it
// finds broken gets a text of its own: a bare stream error is a clean end.
bool answer_arrived_whole(CURLcode result, const answer_facts& facts, const char* error_text);

// The text that fills the error buffer of a failed transfer: "divavo has no
// file descriptor free" when no socket could be made for it, libcurl's text
// for the code when the buffer is empty, else the buffer as it is.
void settle_failure_text(char* error_text, size_t size, CURLcode result, bool no_descriptor_free);
