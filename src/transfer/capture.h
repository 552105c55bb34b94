// Response capture: libcurl's write and header callbacks collect the decoded
// body into the record's growable buffer and watch two response headers.
#pragma once

#include <cstddef>

// CURLOPT_WRITEFUNCTION; userdata is the record's response_buffer.
size_t on_response_body(char* bytes, size_t size, size_t count, void* userdata) noexcept;
// CURLOPT_HEADERFUNCTION; userdata is the record's response_headers.
size_t on_response_header(char* line, size_t size, size_t count, void* userdata) noexcept;
