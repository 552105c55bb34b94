#include "transfer/row_limits.h"

#include "provider/catalogue.h"
#include "provider/local_addresses.h"
#include "provider/local_connections.h"
#include "transfer/host_admission.h"

#include <algorithm>
#include <map>

void admission_from_row_limits() {
    // Rows that reach one server (LocalAI, llama.cpp and MLX share a port)
    // give it the largest of their limits.
    std::map<int, int> limit_of_host;
    for (int i = 0; i < k_provider_count; ++i) {
        const provider_entry* row = &provider_catalogue[i];
        const int limit = connection_limit_of(row);
        if (limit == 0) continue;
        int& host_limit = limit_of_host[admission_host_of(chat_url_of(row))];
        host_limit = std::max(host_limit, limit);
    }
    for (const auto& [host, limit] : limit_of_host) admission_set_connection_limit(host, limit);
}
