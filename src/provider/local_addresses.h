// Where the local-server rows (the catalogue's loopback HTTP servers) are
// reached. Each keeps its catalogue address unless the environment at start
// names another base address: DIVAVO_<NAME>_URL for any of them (the row name
// in capitals, e.g. DIVAVO_LLAMACPP_URL), and OLLAMA_HOST, read as Ollama's own
// tools read it, for "ollama". The chat and model-list paths stay the
// catalogue's; a path in the base address goes in front of them, less a
// last "/v1" (the base URL other tools take), which those paths begin with.
#pragma once

#include <string>

struct provider_entry;

// Reads the variables once, before the first request; a malformed value is
// reported (stderr in the foreground, syslog when detached) and ignored.
void local_addresses_from_environment();

// A row of the catalogue's local servers (a loopback HTTP address).
bool is_local_server(const provider_entry* row);

// The row's chat and model-list URLs: the catalogue's own pointers unless a
// base address was taken from the environment. Null where the row has none.
const char* chat_url_of(const provider_entry* row);
const char* models_url_of(const provider_entry* row);

// How a value is read: DIVAVO_<NAME>_URL wants scheme://host[:port][/path]
// (without a port, the scheme's); OLLAMA_HOST also takes host, host:port or
// :port, with http and port 11434 for what is left out.
enum class address_form { url, ollama_host };

struct base_address {
    bool ok = false;
    std::string base;   // scheme://host[:port][/path], no trailing slash nor "/v1", when ok
    std::string error;  // why the value was refused, when not ok
};

base_address parse_base_address(const char* value, address_form form);
