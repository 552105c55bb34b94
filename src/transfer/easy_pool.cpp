#include "transfer/easy_pool.h"

#include <curl/curl.h>

namespace {

// Enough for the transfers that end and start within one batch of reports;
// more would only hold memory that bursts rarely need.
constexpr int k_kept_handles = 8;
CURL* kept[k_kept_handles];
int kept_count = 0;

}  // namespace

CURL* easy_take() {
    if (kept_count > 0) return kept[--kept_count];
    return curl_easy_init();
}

void easy_give_back(CURL* easy, transfer_end end) {
    if (easy == nullptr) return;
    if (end != transfer_end::completed || kept_count == k_kept_handles) return curl_easy_cleanup(easy);
    curl_easy_reset(easy);
    kept[kept_count++] = easy;
}

void easy_pool_clear() {
    while (kept_count > 0) curl_easy_cleanup(kept[--kept_count]);
}
