// Full-mode transfers as libcurl runs them: the response header callback that
// keeps Retry-After, and for a streamed answer the body callback that turns
// the provider's events into client frames as they arrive. A client that
// reads slowly pauses the transfer instead of making the daemon buffer.
#pragma once

#include "client/road_calls.h"  // stream_frames_drained

#include <cstddef>
#include <cstdint>

struct client_conn;

// A streaming client's queue pauses its transfer above the first and resumes
// it once written down to the second: a pause then lasts a batch of writes,
// not a pause and a resume for every frame the client takes.
inline constexpr uint64_t k_stream_pause_above = 256 * 1024;
inline constexpr uint64_t k_stream_resume_at = 64 * 1024;

// Gives a routed full-mode streamed chat its reader; false without memory.
[[nodiscard]] bool attach_chat_stream(client_conn& conn) noexcept;

// CURLOPT_HEADERFUNCTION for full-mode transfers; userdata is the record.
size_t on_full_response_header(char* bytes, size_t size, size_t count, void* userdata) noexcept;

// CURLOPT_WRITEFUNCTION for streamed answers; userdata is the record. Pauses
// (before reading the bytes, which libcurl hands in again on resuming) while
// more than k_stream_pause_above waits for the client.
size_t on_stream_body(char* bytes, size_t size, size_t count, void* userdata) noexcept;

// After each libcurl call: writes the frames its body callbacks queued after
// each client's first, all of a client's in one write.
void send_streamed_frames();
// After each libcurl call, one at a time: a record whose stream queued its
// last frame during the call, its transfer still running (null when none is
// left). Its chat is answered: the engine ends the transfer and completes it.
[[nodiscard]] client_conn* next_ended_stream();
// When a transfer is taken out: its record leaves the lists of those with
// frames to write and of ended streams.
void forget_streamed_frames(client_conn& conn);
