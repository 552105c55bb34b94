#include "engine/ca_discovery.h"

#include "base/daemon_state.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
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

// The built-in candidate bundle files and directories.
const ca_search_paths& default_ca_search_paths() {
    static const ca_search_paths paths{k_bundle_files, std::size(k_bundle_files), k_directories,
                                       std::size(k_directories)};
    return paths;
}

}  // namespace

bool is_usable_file(const char* path) {
    struct stat st{};
    if (path == nullptr || stat(path, &st) != 0) return false;
    return S_ISREG(st.st_mode) && st.st_size != 0 && access(path, R_OK) == 0;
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
// and makes a stat and an access call per candidate, which every HTTPS
// transfer paid while it was not kept. Written once, read-only afterwards.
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
