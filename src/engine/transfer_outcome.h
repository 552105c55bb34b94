// What a finished transfer amounts to, beyond libcurl's result code: an
// answer that arrived whole is kept even when libcurl failed the transfer
// afterwards, and a failure always has a text to show. (Whether a body that
// libcurl took for whole parses is the answer path's question.)
#pragma once

#include <curl/curl.h>

#include <cstddef>

// What libcurl knows of a finished transfer's answer.
struct answer_facts {
    long status = 0;                // CURLINFO_RESPONSE_CODE; 0 when no status line arrived
    curl_off_t content_length = -1; // CURLINFO_CONTENT_LENGTH_DOWNLOAD_T; -1 when not announced
    curl_off_t received = 0;        // CURLINFO_SIZE_DOWNLOAD_T: body bytes as sent, before decoding
    bool json_body = false;         // CURLINFO_CONTENT_TYPE names JSON (application/json, */*+json)
};
answer_facts answer_facts_of(CURL* easy);

// True when a failed transfer still brought its whole answer: a status came,
// and the body is complete by its announced length.
bool answer_arrived_whole(CURLcode result, const answer_facts& facts);

// The text that fills the error buffer of a failed transfer: "divavo has no
// file descriptor free" when no socket could be made for it, libcurl's text
// for the code when the buffer is empty, else the buffer as it is.
void settle_failure_text(char* error_text, size_t size, CURLcode result, bool no_descriptor_free);
