#include "engine/easy_pool.h"

#include <curl/curl.h>

CURL* easy_take(easy_pool& pool) {
    if (pool.kept_count > 0) return pool.kept[--pool.kept_count];
    return curl_easy_init();
}

void easy_give_back(easy_pool& pool, CURL* easy, transfer_end end) {
    if (easy == nullptr) return;
    if (end != transfer_end::completed || pool.kept_count == k_kept_handles) return curl_easy_cleanup(easy);
    curl_easy_reset(easy);
    pool.kept[pool.kept_count++] = easy;
}

void easy_pool_clear(easy_pool& pool) {
    while (pool.kept_count > 0) curl_easy_cleanup(pool.kept[--pool.kept_count]);
}
