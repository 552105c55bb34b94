#include "provider/catalogue.h"

#include "base/daemon_state.h"
#include "client/client_conn.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const companion_route k_riradud{"/.vaska-mlx.sock", "riradud", "riradud <model.vaska>"};
const companion_route k_apple{"/.vaska-apple.sock", "pomad", "pomad"};

constexpr provider_dialect openai = provider_dialect::openai;

}  // namespace

const provider_entry provider_catalogue[k_provider_count + 1] = {
    {"riradud", nullptr, nullptr, "qwen3-coder-next", provider_dialect::companion, &k_riradud},
    {"apple", nullptr, nullptr, "apple-foundationmodel", provider_dialect::companion, &k_apple},
    {"vaska", "https://api.vaska.ai/api/chat", nullptr, "zai-glm-4.6", provider_dialect::hosted, nullptr},
    {"cerebras", "https://api.cerebras.ai/v1/chat/completions", "https://api.cerebras.ai/v1/models",
     "zai-glm-4.6", openai, nullptr},
    {"gemini", "https://generativelanguage.googleapis.com/v1beta/openai/chat/completions",
     "https://generativelanguage.googleapis.com/v1beta/openai/models", "gemini-3-pro-preview", openai, nullptr},
    {"groq", "https://api.groq.com/openai/v1/chat/completions", "https://api.groq.com/openai/v1/models",
     "moonshotai/kimi-k2-instruct", openai, nullptr},
    {"anthropic", "https://api.anthropic.com/v1/messages", "https://api.anthropic.com/v1/models",
     "claude-opus-4-5-20251101", provider_dialect::anthropic, nullptr},
    {"mistral", "https://api.mistral.ai/v1/chat/completions", "https://api.mistral.ai/v1/models",
     "mistral-large-latest", openai, nullptr},
    {"openai", "https://api.openai.com/v1/chat/completions", "https://api.openai.com/v1/models", "gpt-5.2", openai, nullptr},
    {"openrouter", "https://openrouter.ai/api/v1/chat/completions", "https://openrouter.ai/api/v1/models",
     "deepseek/deepseek-r1-0528:free", openai, nullptr},
    {"perplexity", "https://api.perplexity.ai/chat/completions", "https://api.perplexity.ai/models", "sonar-pro", openai, nullptr},
    {"together", "https://api.together.xyz/v1/chat/completions", "https://api.together.xyz/v1/models",
     "meta-llama/Llama-3.3-70B-Instruct-Turbo", openai, nullptr},
    {"x", "https://api.x.ai/v1/chat/completions", "https://api.x.ai/v1/models", "grok-4-1-fast-non-reasoning", openai, nullptr},
    {"ollama", "http://127.0.0.1:11434/v1/chat/completions", "http://127.0.0.1:11434/api/tags", "llama3", provider_dialect::ollama, nullptr},
    {"mlx", "http://127.0.0.1:8080/v1/chat/completions", "http://127.0.0.1:8080/v1/models",
     "mlx-community/Meta-Llama-3.1-8B-Instruct-4bit", openai, nullptr},
    {"llmstudio", "http://127.0.0.1:1234/v1/chat/completions", "http://127.0.0.1:1234/v1/models",
     "lmstudio-community/Meta-Llama-3.1-8B-Instruct-Q4_K_M", openai, nullptr},
    {"koboldcpp", "http://127.0.0.1:5001/v1/chat/completions", "http://127.0.0.1:5001/v1/models", "koboldcpp", openai, nullptr},
    {"llamacpp", "http://127.0.0.1:8080/v1/chat/completions", "http://127.0.0.1:8080/v1/models", "default", openai, nullptr},
    {"vllm", "http://127.0.0.1:8000/v1/chat/completions", "http://127.0.0.1:8000/v1/models", "default", openai, nullptr},
    {"localai", "http://127.0.0.1:8080/v1/chat/completions", "http://127.0.0.1:8080/v1/models", "default", openai, nullptr},
    {"jan", "http://127.0.0.1:1337/v1/chat/completions", "http://127.0.0.1:1337/v1/models", "default", openai, nullptr},
    {"textgenwebui", "http://127.0.0.1:5000/v1/chat/completions", "http://127.0.0.1:5000/v1/models", "default", openai, nullptr},
    {nullptr, nullptr, nullptr, nullptr, openai, nullptr},
};

const char* const hosted_command_url = "https://api.vaska.ai/api/command";

const provider_entry* provider_lookup(const char* name) {
    if (name == nullptr) return nullptr;
    for (const provider_entry* row = provider_catalogue; row->name != nullptr; ++row)
        if (strcmp(row->name, name) == 0) return row;
    return nullptr;
}

void model_list_builtin(client_conn* conn) {
    json_object* reply = json_object_new_object();
    json_object* models = json_object_new_array();
    if (reply == nullptr || models == nullptr) {
        json_object_put(reply);
        json_object_put(models);
        conn_close(conn);
        return;
    }
    if (json_object_object_add(reply, "models", models) != 0) {
        json_object_put(models);
        json_object_put(reply);
        conn_close(conn);
        return;
    }
    json_object* name = json_object_new_string(builtin_model_list_model);
    if (name == nullptr || json_object_array_add(models, name) != 0) {
        json_object_put(name);
        json_object_put(reply);
        conn_close(conn);
        return;
    }
    if (debug_mode) {
        const char* pretty = json_object_to_json_string_ext(reply, JSON_C_TO_STRING_PRETTY);
        fprintf(stderr, "[DEBUG OUTGOING HARDCODED MODEL LIST for fd=%d]:\n%s\n\n", conn->fd,
                pretty ? pretty : "(out of memory)");
    }
    size_t len = 0;
    const char* plain = json_object_to_json_string_length(reply, JSON_C_TO_STRING_PLAIN, &len);
    char* text = plain ? strndup(plain, len) : nullptr;
    json_object_put(reply);
    if (text == nullptr) {
        conn_close(conn);
        return;
    }
    conn_send_reply(conn, text, len);
    free(text);
}
