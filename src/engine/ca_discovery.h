// The trust anchors of an HTTPS transfer, chosen afresh for each one (a
// bundle installed while the daemon runs is used by the next transfer). The
// transfer options (engine/transfer_config.h) apply them.
#pragma once

#include <cstddef>
#include <string>

typedef void CURL;

// True for a readable, non-empty regular file (symbolic links followed).
bool is_usable_file(const char* path);

struct ca_choice {
    enum class kind { bundle_file, directory, none } what = kind::none;
    std::string path;
    const char* source = nullptr;   // the environment variable that named the file, if any
};

struct ca_search_paths {
    const char* const* bundle_files;
    size_t bundle_file_count;
    const char* const* directories;
    size_t directory_count;
};

// Chooses the trust anchors afresh: SSL_CERT_FILE, CURL_CA_BUNDLE,
// REQUESTS_CA_BUNDLE, then the candidate files, then the directories.
ca_choice discover_ca(const ca_search_paths& paths);

// Applies discover_ca() to a handle (CURLOPT_CAINFO or CURLOPT_CAPATH, or neither).
void configure_ca(CURL* easy);
