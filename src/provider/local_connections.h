// How many connections each local-server row may hold at once. A local
// server that answers several chats in parallel (vLLM's batches, llama.cpp's
// --parallel, OLLAMA_NUM_PARALLEL) is given that many by DIVAVO_<NAME>_CONNECTIONS
// (the row name in capitals, e.g. DIVAVO_VLLM_CONNECTIONS=64), read once at
// start; a row without it keeps the engine's default of 5.
#pragma once

#include <string>

struct provider_entry;

inline constexpr int k_min_row_connections = 1;
inline constexpr int k_max_row_connections = 1024;

// Reads the variables once, before the first request; a value that is not a
// whole number within the bounds is reported (stderr in the foreground,
// syslog when detached) and ignored.
void local_connections_from_environment();

// The row's own connection limit, or 0 when it has none.
int connection_limit_of(const provider_entry* row);

struct connection_count {
    bool ok = false;
    int count = 0;      // when ok
    std::string error;  // why the value was refused, when not ok
};

// A decimal count within the bounds; blanks and quotes around it are allowed.
connection_count parse_connection_count(const char* value);
