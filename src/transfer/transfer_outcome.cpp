#include "transfer/transfer_outcome.h"

#include "client/fd_tables.h"

#include <cstdio>

answer_facts answer_facts_of(CURL* easy) {
    answer_facts facts;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &facts.status);
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &facts.content_length);
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &facts.received);
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &facts.request_length);
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &facts.sent);
    return facts;
}

namespace {

// Failures of the receiving side itself: the body kept may lack what libcurl counted.
bool body_kept_in_part(CURLcode result) {
    return result == CURLE_WRITE_ERROR || result == CURLE_BAD_CONTENT_ENCODING || result == CURLE_OUT_OF_MEMORY ||
           result == CURLE_ABORTED_BY_CALLBACK;
}

}  // namespace

bool answer_arrived_whole(CURLcode result, const answer_facts& facts, const char* error_text) {
    if (result == CURLE_OK) return true;
    if (facts.status <= 0 || body_kept_in_part(result)) return false;
    if (facts.content_length >= 0) return facts.received == facts.content_length;
    return result == CURLE_HTTP2_STREAM && error_text[0] == '\0';
}

bool answer_whole_ahead_of_request(const answer_facts& facts) {
    return facts.status > 0 && facts.content_length >= 0 && facts.received == facts.content_length &&
           facts.sent < facts.request_length;
}

bool answer_lost_unread(CURLcode result, const answer_facts& facts, const char* error_text) {
    return result == CURLE_HTTP2_STREAM && facts.status == 0 && facts.received == 0 && error_text[0] == '\0';
}

void settle_failure_text(char* error_text, size_t size, CURLcode result, bool no_descriptor_free) {
    if (no_descriptor_free && result == CURLE_COULDNT_CONNECT)
        snprintf(error_text, size, "%s", k_no_descriptor_free_text);
    else if (error_text[0] == '\0')
        snprintf(error_text, size, "%s", curl_easy_strerror(result));
}
