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
    curl_off_t request_length = -1; // CURLINFO_CONTENT_LENGTH_UPLOAD_T: the request body's size; -1 without one
    curl_off_t sent = 0;            // CURLINFO_SIZE_UPLOAD_T: request body bytes handed on so far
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

// True when a running transfer's answer is whole by its announced length
// while its request body is not all sent. libcurl 7.88
// goes on sending after an early 2xx answer (it stops only for 3xx and up),
// and on a shared connection that upload can wait for a send window it is
// never woken for: the transfer would sit until its time limit with its
// answer in hand.
bool answer_whole_ahead_of_request(const answer_facts& facts);

// True when libcurl 7.88 lost a stream's answer on a shared HTTP/2
// connection: another transfer read the stream's frames off the socket, and
// the stream's own upload then met the clean end of the stream before its
// answer was taken, which libcurl reports as a bare stream error with no
// status and nothing received. No other failure looks like this: every stream
// libcurl finds broken gets a text of its own.
bool answer_lost_unread(CURLcode result, const answer_facts& facts, const char* error_text);

// The text that fills the error buffer of a failed transfer: "divavo has no
// file descriptor free" when no socket could be made for it, libcurl's text
// for the code when the buffer is empty, else the buffer as it is.
void settle_failure_text(char* error_text, size_t size, CURLcode result, bool no_descriptor_free);
