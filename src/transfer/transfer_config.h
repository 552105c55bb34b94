// The libcurl options of a routed request's easy handle, and the CA discovery
// for HTTPS. The transfer engine (transfer/multiplexer.h) calls it.
#pragma once

#include <cstddef>
#include <string>

struct client_conn;
typedef void CURL;

// How long a transfer may take in all, sending again included. A streamed
// answer has no such limit while it produces: it ends after
// k_stream_silence_limit_s without a byte from the provider instead.
inline constexpr long k_transfer_time_limit_ms = 600 * 1000;
inline constexpr long k_stream_silence_limit_s = 300;

// The HTTP/2 flow-control window of a streamed answer: what a provider may
// send ahead of what the daemon has taken, and so what libcurl holds for a
// stream paused by a slow client. libcurl sets it from the receive speed
// limit, which therefore caps such a stream at this many bytes a second.
inline constexpr long k_stream_window_bytes = 1024 * 1024;

struct transfer_limits {
    long total_ms;          // CURLOPT_TIMEOUT_MS; 0: none
    long silence_s;         // CURLOPT_LOW_SPEED_TIME, below 1 byte a second; 0: none
    long max_recv_speed;    // CURLOPT_MAX_RECV_SPEED_LARGE, bytes a second; 0: none
};

// The limits of a transfer: a whole answer (plain or full) gets
// k_transfer_time_limit_ms in all; a streamed one the silence limit, and
// over HTTPS (HTTP/2) the bounded window.
[[nodiscard]] transfer_limits transfer_limits_for(bool streamed, bool https);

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

// Chooses the trust anchors: SSL_CERT_FILE, CURL_CA_BUNDLE,
// REQUESTS_CA_BUNDLE, then the candidate files, then the directories.
ca_choice discover_ca(const ca_search_paths& paths);

// Runs discover_ca() once, at start (with its --debug line): every HTTPS
// transfer uses that choice, so a bundle installed later needs a restart.
void ca_discover_at_start();
// Applies the choice to a handle (CURLOPT_CAINFO or CURLOPT_CAPATH, or neither).
void configure_ca(CURL* easy);
