// The trust anchors of every HTTPS transfer, chosen once at start (a bundle
// installed while the daemon runs is used after a restart). The transfer
// options (engine/transfer_config.h) apply them.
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

// Chooses the trust anchors: SSL_CERT_FILE, CURL_CA_BUNDLE,
// REQUESTS_CA_BUNDLE, then the candidate files, then the directories.
ca_choice discover_ca(const ca_search_paths& paths);

// Chooses the daemon's trust anchors (its --debug line says which).
void ca_discover_at_start();
// Applies the choice to a handle (CURLOPT_CAINFO or CURLOPT_CAPATH, or neither).
void configure_ca(CURL* easy);
