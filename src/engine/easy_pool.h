// A few idle libcurl easy handles kept for the next transfers: taking one
// and resetting it costs far less than making a handle and freeing it again
// for every chat. A handle comes out as a fresh one would (curl_easy_reset:
// every option at its default), so each transfer sets all of its own.
//
// Only a handle whose transfer libcurl completed cleanly is kept. One taken
// out of the multi handle mid-transfer (abandoned, failed, paused) may still
// carry that transfer's state inside libcurl, such as bytes it received
// while paused, which curl_easy_reset does not clear; such a handle is freed,
// so that nothing of one chat ever reaches another.
#pragma once

typedef void CURL;

// Enough for the transfers that end and start within one batch of reports;
// more would only hold memory that bursts rarely need.
inline constexpr int k_kept_handles = 8;

struct easy_pool {
    CURL* kept[k_kept_handles] = {};
    int kept_count = 0;
};

// How a handle's transfer ended.
enum class transfer_end { completed, cut_short };

// An idle handle, or a new one; null without memory.
CURL* easy_take(easy_pool& pool);
// Takes back a handle that is out of the multi handle: reset and kept when
// its transfer completed and fewer than enough are kept, else freed.
void easy_give_back(easy_pool& pool, CURL* easy, transfer_end end);
// Frees every kept handle: before the share handle they were attached to.
void easy_pool_clear(easy_pool& pool);
