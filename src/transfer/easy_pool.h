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

// How a handle's transfer ended.
enum class transfer_end { completed, cut_short };

// An idle handle, or a new one; null without memory.
CURL* easy_take();
// Takes back a handle that is out of the multi handle: reset and kept when
// its transfer completed and fewer than enough are kept, else freed.
void easy_give_back(CURL* easy, transfer_end end);
// Frees every kept handle: before the share handle they were attached to.
void easy_pool_clear();
