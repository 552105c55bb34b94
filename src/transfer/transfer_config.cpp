#include "transfer/transfer_config.h"

#include "base/daemon_state.h"
#include "client/client_conn.h"
#include "provider/redaction.h"
#include "transfer/capture.h"
#include "transfer/request_body.h"
#include "answer/stream_relay.h"

#include <curl/curl.h>
#include <json-c/json.h>

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const k_bundle_files[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/usr/lib/ssl/cert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/cert.pem",
    "/etc/ssl1.1/cert.pem",
    "/etc/ssl/ca-bundle.pem",
    "/usr/local/share/certs/ca-root-nss.crt",
};
const char* const k_directories[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};
const char* const k_env_vars[] = {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE"};

bool is_https(const char* url) { return strncmp(url, "https://", 8) == 0; }

}  // namespace

bool is_loopback_url(const char* url) {
    std::string_view rest(url);
    const size_t scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos) return false;
    rest.remove_prefix(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    std::string host;
    if (rest.starts_with("[")) {
        host = rest.substr(1, rest.find(']') - 1);
    } else {
        host = rest.substr(0, rest.find(':'));
    }
    for (char& c : host) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool is_usable_file(const char* path) {
    struct stat st{};
    if (path == nullptr || stat(path, &st) != 0) return false;
    return S_ISREG(st.st_mode) && st.st_size != 0 && access(path, R_OK) == 0;
}

const ca_search_paths& default_ca_search_paths() {
    static const ca_search_paths paths{k_bundle_files, std::size(k_bundle_files), k_directories,
                                       std::size(k_directories)};
    return paths;
}

ca_choice discover_ca(const ca_search_paths& paths) {
    ca_choice choice;
    for (const char* var : k_env_vars) {
        const char* value = getenv(var);
        if (value != nullptr && value[0] != '\0' && is_usable_file(value)) {
            choice.what = ca_choice::kind::bundle_file;
            choice.path = value;
            choice.source = var;
            return choice;
        }
    }
    for (size_t i = 0; i < paths.bundle_file_count; ++i) {
        if (is_usable_file(paths.bundle_files[i])) {
            choice.what = ca_choice::kind::bundle_file;
            choice.path = paths.bundle_files[i];
            return choice;
        }
    }
    for (size_t i = 0; i < paths.directory_count; ++i) {
        if (access(paths.directories[i], R_OK | X_OK) == 0) {
            choice.what = ca_choice::kind::directory;
            choice.path = paths.directories[i];
            return choice;
        }
    }
    return choice;
}

namespace {

// The trust anchors, chosen once at start: the search reads the environment
// and makes a stat and an access call per candidate, for every HTTPS
// transfer when it was not kept.
ca_choice chosen_ca;
bool ca_chosen = false;

}  // namespace

void ca_discover_at_start() {
    chosen_ca = discover_ca(default_ca_search_paths());
    ca_chosen = true;
    if (!debug_mode) return;
    switch (chosen_ca.what) {
        case ca_choice::kind::bundle_file:
            if (chosen_ca.source)
                fprintf(stderr, "[DEBUG] Using CA bundle from %s: %s\n", chosen_ca.source, chosen_ca.path.c_str());
            else
                fprintf(stderr, "[DEBUG] Using CA bundle: %s\n", chosen_ca.path.c_str());
            return;
        case ca_choice::kind::directory:
            fputs("[DEBUG] No CA bundle file found, will use directory fallback\n", stderr);
            fprintf(stderr, "[DEBUG] Using CA directory: %s\n", chosen_ca.path.c_str());
            return;
        case ca_choice::kind::none:
            fputs("[DEBUG] No CA bundle file found, will use directory fallback\n", stderr);
            return;
    }
}

void configure_ca(CURL* easy) {
    if (!ca_chosen) ca_discover_at_start();
    switch (chosen_ca.what) {
        case ca_choice::kind::bundle_file:
            curl_easy_setopt(easy, CURLOPT_CAINFO, chosen_ca.path.c_str());
            return;
        case ca_choice::kind::directory:
            curl_easy_setopt(easy, CURLOPT_CAPATH, chosen_ca.path.c_str());
            return;
        case ca_choice::kind::none:
            return;
    }
}

transfer_limits transfer_limits_for(bool streamed, bool https) {
    if (!streamed) return {k_transfer_time_limit_ms, 0, 0};
    return {0, k_stream_silence_limit_s, https ? k_stream_window_bytes : 0};
}

void configure_transfer(client_conn& conn, CURL* easy, const char* url) {
    curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 5L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 0L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 10L);
    // A stream paused by a slow client is not cut for its silence: libcurl
    // leaves a paused transfer out of the check and starts it afresh on resuming.
    const transfer_limits limits = transfer_limits_for(conn.http.shape == reply_shape::full_streamed, is_https(url));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, limits.total_ms);
    if (limits.silence_s > 0) {
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, limits.silence_s);
    }
    if (limits.max_recv_speed > 0)
        curl_easy_setopt(easy, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(limits.max_recv_speed));
    curl_easy_setopt(easy, CURLOPT_URL, url);
    // A server on this machine is reached directly: a proxy from the
    // environment (http_proxy, all_proxy) would see its chats and keys in
    // clear. Every other address takes libcurl's default, the usual proxy
    // variables and no_proxy.
    if (is_loopback_url(url)) curl_easy_setopt(easy, CURLOPT_PROXY, "");
    if (conn.kind == request_kind::model_list) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        configure_request_body(conn, easy);
        // libcurl announces a body past 1 MiB with "Expect: 100-continue" and
        // then waits for the provider's go-ahead: a round trip, or a whole
        // second when the provider ignores it. The header stays (the request
        // looks as it always did), but the body follows it at once.
        curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, 0L);
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, conn.http.headers);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                     is_https(url) ? static_cast<long>(CURL_HTTP_VERSION_2_0) : static_cast<long>(CURL_HTTP_VERSION_1_1));
    // The body's callback is the engine's (it watches for answers that arrive
    // ahead of their requests), except for a streamed reply.
    if (conn.http.shape == reply_shape::full_streamed) {
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_stream_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &conn);
    }
    if (conn.http.shape != reply_shape::plain) {
        // A provider's error reply in full mode says when to retry.
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_full_response_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &conn);
    }
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, conn.http.error_text);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    // SIGPIPE is ignored for the whole process, so libcurl need not install
    // and restore its own handler around every call (seven syscalls a request).
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    if (is_https(url)) {
        configure_ca(easy);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    }

    if (debug_mode)
        fprintf(stderr, "[DEBUG OUTGOING REQUEST to %s for fd=%d]:\n%s\n\n", url, conn.fd,
                conn.http.body ? body_text_without_token(conn.http.body.get(), JSON_C_TO_STRING_PLAIN).c_str() : "(GET request)");
}
