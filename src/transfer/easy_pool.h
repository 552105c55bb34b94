// A few idle libcurl easy handles kept for the next transfers: taking one
// and resetting it costs far less than making a handle and freeing it again
// for every chat. A handle comes out as a fresh one would (curl_easy_reset:
// every option at its default), so each transfer sets all of its own.
#pragma once

typedef void CURL;

// An idle handle, or a new one; null without memory.
CURL* easy_take();
// Resets a handle that is out of the multi handle and keeps it, or frees it
// when enough are kept.
void easy_give_back(CURL* easy);
// Frees every kept handle: before the share handle they were attached to.
void easy_pool_clear();
