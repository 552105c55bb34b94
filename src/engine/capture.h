// Response capture: libcurl's write callback collects the decoded body into
// the record's growable buffer.
#pragma once

#include <cstddef>
#include <cstdint>

// The largest response body kept (64 MiB): more fails the transfer, since a
// chat answer is never that large and each byte is held several times over.
inline constexpr uint64_t k_max_response_len = 64ull << 20;

// CURLOPT_WRITEFUNCTION; userdata is the record's response_buffer. Refuses a
// body growing past k_max_response_len, marking the buffer over_limit.
size_t on_response_body(char* bytes, size_t size, size_t count, void* userdata) noexcept;
