// The fixed catalogue of the twenty-two providers, and the built-in model list
// of the hosted service. Read-only for the life of the process.
#pragma once

struct client_conn;

struct provider_entry {
    const char* name;           // the key clients send in "provider"; case-sensitive
    const char* chat_url;       // null only on the relay rows
    const char* models_url;     // null on the relay rows and on "vaska"
    const char* default_model;
    bool uses_x_api_key;        // Anthropic-style "x-api-key" instead of a bearer token
};

// 22 rows followed by a terminating row whose name is null.
extern const provider_entry provider_catalogue[];

// The hosted service's command endpoint (its chat endpoint is the "vaska" row's chat_url).
extern const char* const hosted_command_url;

// The row whose name equals `name` byte for byte, or null.
const provider_entry* provider_lookup(const char* name);

// The text of the built-in model list of the hosted service, in json-c's plain form.
inline constexpr const char* builtin_model_list_model = "zai-glm-4.7";

// Answers a model-list request for a row without a models URL; may tear the record down.
void model_list_builtin(client_conn* conn);
