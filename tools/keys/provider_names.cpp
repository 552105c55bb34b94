#include "keys/provider_names.h"

#include <algorithm>

namespace divavo_keys {
namespace {

struct key_variable {
  std::string_view provider;
  const char* variable;
};

// Cloud providers and the hosted service; local servers and the companion
// daemons take no key.
constexpr key_variable k_key_variables[] = {
    {"openai", "OPENAI_API_KEY"},         {"anthropic", "ANTHROPIC_API_KEY"},
    {"groq", "GROQ_API_KEY"},             {"gemini", "GEMINI_API_KEY"},
    {"mistral", "MISTRAL_API_KEY"},       {"openrouter", "OPENROUTER_API_KEY"},
    {"perplexity", "PERPLEXITY_API_KEY"}, {"together", "TOGETHER_API_KEY"},
    {"x", "XAI_API_KEY"},                 {"cerebras", "CEREBRAS_API_KEY"},
    {"vaska", "VASKA_API_KEY"},
};

constexpr std::string_view k_keyed_providers[] = {
    "anthropic", "cerebras", "gemini", "groq", "mistral", "openai", "openrouter", "perplexity", "together", "vaska", "x",
};

constexpr std::string_view k_local_servers[] = {
    "ollama", "mlx", "llamacpp", "localai", "llmstudio", "koboldcpp", "vllm", "jan", "textgenwebui",
};

constexpr std::string_view k_companions[] = {"riradud", "apple"};

}  // namespace

const char* key_variable_for(std::string_view provider) {
  for (const key_variable& k : k_key_variables) {
    if (k.provider == provider) return k.variable;
  }
  return nullptr;
}

bool is_known_provider(std::string_view provider) {
  return key_variable_for(provider) != nullptr ||
         std::ranges::find(k_local_servers, provider) != std::end(k_local_servers) ||
         std::ranges::find(k_companions, provider) != std::end(k_companions);
}

std::span<const std::string_view> keyed_providers() { return k_keyed_providers; }

std::span<const std::string_view> local_server_providers() { return k_local_servers; }

}  // namespace divavo_keys
