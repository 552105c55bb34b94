#include "provider/local_connections.h"

#include "base/daemon_state.h"
#include "provider/catalogue.h"
#include "provider/local_addresses.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <syslog.h>

namespace {

// Per catalogue row; 0: the engine's default.
int row_limits[k_provider_count];

std::string variable_name(const char* row_name) {
    std::string name = "DIVAVO_";
    for (const char* c = row_name; *c != '\0'; ++c) name += static_cast<char>(toupper(static_cast<unsigned char>(*c)));
    return name + "_CONNECTIONS";
}

void report_ignored(const std::string& variable, const char* value, const std::string& why, const provider_entry* row) {
    if (foreground_mode())
        fprintf(stderr, "Warning: ignoring %s='%s': %s; %s keeps 5 connections\n", variable.c_str(), value,
                why.c_str(), row->name);
    else
        syslog(LOG_WARNING, "ignoring %s='%s': %s; %s keeps 5 connections", variable.c_str(), value, why.c_str(),
               row->name);
}

}  // namespace

connection_count parse_connection_count(const char* value) {
    connection_count out;
    std::string_view text(value);
    const char* junk = " \t\r\n\"'";
    const size_t first = text.find_first_not_of(junk);
    if (first == std::string_view::npos) {
        out.error = "empty";
        return out;
    }
    text = text.substr(first, text.find_last_not_of(junk) - first + 1);
    long count = 0;
    const auto [end, rc] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (rc == std::errc::result_out_of_range || (rc == std::errc() && end == text.data() + text.size() &&
                                                 (count < k_min_row_connections || count > k_max_row_connections))) {
        out.error = "not between " + std::to_string(k_min_row_connections) + " and " +
                    std::to_string(k_max_row_connections);
        return out;
    }
    if (rc != std::errc() || end != text.data() + text.size()) {
        out.error = "not a whole number";
        return out;
    }
    out.ok = true;
    out.count = static_cast<int>(count);
    return out;
}

void local_connections_from_environment() {
    for (int i = 0; i < k_provider_count; ++i) {
        const provider_entry* row = &provider_catalogue[i];
        row_limits[i] = 0;
        if (!is_local_server(row)) continue;
        const std::string variable = variable_name(row->name);
        const char* value = getenv(variable.c_str());
        if (value == nullptr || *value == '\0') continue;
        const connection_count parsed = parse_connection_count(value);
        if (!parsed.ok) {
            report_ignored(variable, value, parsed.error, row);
            continue;
        }
        row_limits[i] = parsed.count;
        if (debug_mode) fprintf(stderr, "[DEBUG] %s takes %d connections (from %s)\n", row->name, parsed.count, variable.c_str());
    }
}

int connection_limit_of(const provider_entry* row) { return row_limits[row - provider_catalogue]; }
