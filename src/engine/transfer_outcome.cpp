#include "engine/transfer_outcome.h"

#include "client/fd_tables.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// The media type of a Content-Type value names JSON.
bool names_json(const char* content_type) {
    if (content_type == nullptr) return false;
    size_t len = strcspn(content_type, ";");
    while (len > 0 && (content_type[len - 1] == ' ' || content_type[len - 1] == '\t')) --len;
    constexpr char k_json[] = "application/json";
    constexpr char k_suffix[] = "+json";
    if (len == sizeof k_json - 1 && strncasecmp(content_type, k_json, len) == 0) return true;
    return len > sizeof k_suffix - 1 &&
           strncasecmp(content_type + len - (sizeof k_suffix - 1), k_suffix, sizeof k_suffix - 1) == 0;
}

// Failures of the receiving side itself: the body kept may lack what libcurl counted.
bool body_kept_in_part(CURLcode result) {
    return result == CURLE_WRITE_ERROR || result == CURLE_BAD_CONTENT_ENCODING || result == CURLE_OUT_OF_MEMORY ||
           result == CURLE_ABORTED_BY_CALLBACK;
}

}  // namespace

answer_facts answer_facts_of(CURL* easy) {
    answer_facts facts;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &facts.status);
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &facts.content_length);
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &facts.received);
    char* content_type = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &content_type);
    facts.json_body = names_json(content_type);
    return facts;
}

bool answer_arrived_whole(CURLcode result, const answer_facts& facts) {
    if (result == CURLE_OK) return true;
    if (facts.status <= 0 || body_kept_in_part(result)) return false;
    return facts.content_length >= 0 && facts.received == facts.content_length;
}

void settle_failure_text(char* error_text, size_t size, CURLcode result, bool no_descriptor_free) {
    if (no_descriptor_free && result == CURLE_COULDNT_CONNECT)
        snprintf(error_text, size, "%s", k_no_descriptor_free_text);
    else if (error_text[0] == '\0')
        snprintf(error_text, size, "%s", curl_easy_strerror(result));
}
