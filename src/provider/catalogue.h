// The fixed catalogue of the twenty-two providers, and the built-in model list
// of the hosted service. Read-only for the life of the process. Each row says
// how its requests travel and which dialect its answers speak, so nothing
// else compares provider names.
#pragma once

#include <string_view>

// The shapes of a provider's requests and answers.
enum class provider_dialect : unsigned char {
    openai,     // OpenAI-compatible chat completions, usage.prompt_tokens/completion_tokens, "data"[].id models
    anthropic,  // Messages API: x-api-key header, no system role, usage.input_tokens/output_tokens
    ollama,     // OpenAI-compatible chat; its own top-level counts first, and "models"[].name models
    hosted,     // the hosted service: the request and the answer pass through
    companion,  // a local companion daemon on a UNIX socket (no HTTP at all)
};

// Where a companion row's requests go: the socket under $HOME and the texts
// of the "not running" reply.
struct companion_route {
    const char* socket_suffix;
    const char* daemon_name;
    const char* start_hint;
};

struct provider_entry {
    const char* name;           // the key clients send in "provider"; case-sensitive
    const char* chat_url;       // null only on the companion rows
    const char* models_url;     // null on the companion rows and on "vaska"
    const char* default_model;
    provider_dialect dialect;
    const companion_route* companion;  // the companion rows only
};

inline constexpr int k_provider_count = 22;

// The rows followed by a terminating row whose name is null.
extern const provider_entry provider_catalogue[k_provider_count + 1];

// The hosted service's command endpoint (its chat endpoint is the "vaska" row's chat_url).
extern const char* const hosted_command_url;

// OpenAI's own Responses endpoint beside its chat row: a Responses-format
// chat to that row goes there as it is. Null for every other row.
const char* responses_url_of(const provider_entry* row);

// The row whose name equals `name` byte for byte, or null.
const provider_entry* provider_lookup(const char* name);

// Anthropic takes its key in "x-api-key", everyone else as a bearer token.
inline bool uses_x_api_key(const provider_entry* row) { return row->dialect == provider_dialect::anthropic; }

// The hosted service's model list, answered by the daemon itself (its row
// has no models URL), in json-c's plain form.
inline constexpr std::string_view builtin_model_list_reply = R"({"models":["zai-glm-4.7"]})";
