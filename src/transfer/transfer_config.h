// The libcurl options of a routed request's easy handle, and the CA discovery
// for HTTPS. The transfer engine (transfer/multiplexer.h) calls it.
#pragma once

#include <cstddef>
#include <string>

struct client_conn;
typedef void CURL;

// How long a transfer may take in all, sending again included.
inline constexpr long k_transfer_time_limit_ms = 600 * 1000;

// Sets every option of the transfer of `conn` to `url` on `easy`, except
// those of the engine itself (the share, the socket opener) and the private
// pointer, which the engine sets when it takes the record over.
void configure_transfer(client_conn& conn, CURL* easy, const char* url);

// True when the URL's host is this machine (localhost, 127.0.0.0/8, ::1):
// such a transfer never goes through a proxy.
bool is_loopback_url(const char* url);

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

// The built-in candidate bundle files and directories.
const ca_search_paths& default_ca_search_paths();

// Chooses the trust anchors afresh: SSL_CERT_FILE, CURL_CA_BUNDLE,
// REQUESTS_CA_BUNDLE, then the candidate files, then the directories.
ca_choice discover_ca(const ca_search_paths& paths);

// Applies discover_ca() to a handle (CURLOPT_CAINFO or CURLOPT_CAPATH, or neither).
void configure_ca(CURL* easy);
