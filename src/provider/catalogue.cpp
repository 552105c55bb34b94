#include "provider/catalogue.h"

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

const char* responses_url_of(const provider_entry* row) {
    return strcmp(row->name, "openai") == 0 ? "https://api.openai.com/v1/responses" : nullptr;
}

const provider_entry* provider_lookup(const char* name) {
    if (name == nullptr) return nullptr;
    for (const provider_entry* row = provider_catalogue; row->name != nullptr; ++row)
        if (strcmp(row->name, name) == 0) return row;
    return nullptr;
}
