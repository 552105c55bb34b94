#include "provider/local_addresses.h"

#include "base/daemon_state.h"
#include "dialect/dialect_table.h"
#include "provider/catalogue.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <syslog.h>

namespace {

// The catalogue's local servers all live here; nothing else does.
constexpr std::string_view k_loopback_prefix = "http://127.0.0.1:";
constexpr const char* k_ollama_default_port = "11434";
constexpr std::string_view k_api_version_segment = "/v1";

// Per catalogue row; empty keeps the catalogue's URL.
std::string chat_urls[k_provider_count];
std::string models_urls[k_provider_count];

struct url_deleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct text_deleter {
    void operator()(char* text) const { curl_free(text); }
};
using owned_text = std::unique_ptr<char, text_deleter>;

// One part of a parsed URL, or null when it is absent.
owned_text part_of(CURLU* url, CURLUPart which, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, flags) != CURLUE_OK) return owned_text();
    return owned_text(text);
}

// "/v1/chat/completions" out of "http://127.0.0.1:8080/v1/chat/completions".
const char* path_of(const char* loopback_url) {
    if (loopback_url == nullptr) return nullptr;
    const char* path = strchr(loopback_url + k_loopback_prefix.size(), '/');
    return path != nullptr ? path : "";
}

std::string variable_name(const char* row_name) {
    std::string name = "DIVAVO_";
    for (const char* c = row_name; *c != '\0'; ++c) name += static_cast<char>(toupper(static_cast<unsigned char>(*c)));
    return name + "_URL";
}

void report_ignored(const char* variable, const char* value, const std::string& why, const provider_entry* row) {
    if (foreground_mode())
        fprintf(stderr, "Warning: ignoring %s='%s': %s; %s stays at %s\n", variable, value, why.c_str(), row->name,
                row->chat_url);
    else
        syslog(LOG_WARNING, "ignoring %s='%s': %s; %s stays at %s", variable, value, why.c_str(), row->name,
               row->chat_url);
}

// The value with surrounding blanks and quotes removed (as written in a
// shell or a unit file by mistake, both common).
std::string trimmed(const char* value) {
    std::string_view text(value);
    const char* junk = " \t\r\n\"'";
    size_t first = text.find_first_not_of(junk);
    if (first == std::string_view::npos) return std::string();
    return std::string(text.substr(first, text.find_last_not_of(junk) - first + 1));
}

}  // namespace

bool is_local_server(const provider_entry* row) {
    return row->chat_url != nullptr && std::string_view(row->chat_url).starts_with(k_loopback_prefix);
}

base_address parse_base_address(const char* value, address_form form) {
    base_address out;
    std::string text = trimmed(value);
    if (text.empty()) {
        out.error = "empty";
        return out;
    }
    const bool has_scheme = text.find("://") != std::string::npos;
    if (!has_scheme) {
        if (form == address_form::url) {
            out.error = "not an http:// or https:// URL";
            return out;
        }
        // A bare IPv6 address takes the brackets a URL needs; ":port" is on this machine.
        if (text.find('[') == std::string::npos && text.find(':') != text.rfind(':')) text = "[" + text + "]";
        if (text.front() == ':') text = "127.0.0.1" + text;
        text = "http://" + text;
    }

    std::unique_ptr<CURLU, url_deleter> url(curl_url());
    if (url == nullptr) {
        out.error = "out of memory";
        return out;
    }
    if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK) {
        out.error = curl_url_strerror(rc);
        return out;
    }
    owned_text scheme = part_of(url.get(), CURLUPART_SCHEME);
    if (scheme == nullptr || (strcmp(scheme.get(), "http") != 0 && strcmp(scheme.get(), "https") != 0)) {
        out.error = "the scheme is neither http nor https";
        return out;
    }
    owned_text host = part_of(url.get(), CURLUPART_HOST);
    if (host == nullptr || *host == '\0') {
        out.error = "no host";
        return out;
    }
    // Whatever follows the path would end up after the row's own path.
    if (part_of(url.get(), CURLUPART_QUERY) || part_of(url.get(), CURLUPART_FRAGMENT)) {
        out.error = "a query or fragment has no place in a base address";
        return out;
    }
    // Keys travel in headers from the request, never in the address.
    if (part_of(url.get(), CURLUPART_USER) || part_of(url.get(), CURLUPART_PASSWORD)) {
        out.error = "a user name or password has no place in a base address";
        return out;
    }
    if (!has_scheme && !part_of(url.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT))
        curl_url_set(url.get(), CURLUPART_PORT, k_ollama_default_port, 0);

    owned_text whole = part_of(url.get(), CURLUPART_URL);
    if (whole == nullptr) {
        out.error = "out of memory";
        return out;
    }
    out.base = whole.get();
    while (!out.base.empty() && out.base.back() == '/') out.base.pop_back();
    // Other tools take the OpenAI-compatible base ("http://host:8080/v1"); the
    // row's paths already begin with /v1 (Ollama's model list with /api), so
    // the server's own root is what goes in front of them.
    owned_text path = part_of(url.get(), CURLUPART_PATH);
    std::string_view path_text = path ? std::string_view(path.get()) : std::string_view();
    while (path_text.ends_with('/')) path_text.remove_suffix(1);
    if (path_text.ends_with(k_api_version_segment)) {
        out.base.resize(out.base.size() - k_api_version_segment.size());
        while (!out.base.empty() && out.base.back() == '/') out.base.pop_back();
    }
    out.ok = true;
    return out;
}

void local_addresses_from_environment() {
    for (int i = 0; i < k_provider_count; ++i) {
        const provider_entry* row = &provider_catalogue[i];
        chat_urls[i].clear();
        models_urls[i].clear();
        if (!is_local_server(row)) continue;
        const std::string name = variable_name(row->name);
        const char* variable = name.c_str();
        const char* value = getenv(variable);
        address_form form = address_form::url;
        if ((value == nullptr || *value == '\0') && dialect::dialect_row_of(row->dialect).reads_ollama_host) {
            variable = "OLLAMA_HOST";
            value = getenv(variable);
            form = address_form::ollama_host;
        }
        if (value == nullptr || *value == '\0') continue;

        base_address address = parse_base_address(value, form);
        if (!address.ok) {
            report_ignored(variable, value, address.error, row);
            continue;
        }
        chat_urls[i] = address.base + path_of(row->chat_url);
        if (row->models_url != nullptr) models_urls[i] = address.base + path_of(row->models_url);
        if (debug_mode) fprintf(stderr, "[DEBUG] %s at %s (from %s)\n", row->name, address.base.c_str(), variable);
    }
}

const char* chat_url_of(const provider_entry* row) {
    const std::string& url = chat_urls[row - provider_catalogue];
    return url.empty() ? row->chat_url : url.c_str();
}

const char* models_url_of(const provider_entry* row) {
    const std::string& url = models_urls[row - provider_catalogue];
    return url.empty() ? row->models_url : url.c_str();
}
