/*
 * Answers questions about provider names from fixed tables built into the program. Lookups scan a
 * table and compare exactly, case included, so "OpenAI" matches nothing, while the span functions
 * hand out views of the tables themselves. The tables are constant and last for the whole run, so
 * the returned pointers and views stay valid and need no set-up or locking.
 */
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

// Holds the same names as k_key_variables, sorted alphabetically. The two are separate tables, so
// adding or dropping a provider means changing both, and k_known as well.
constexpr std::string_view k_keyed_providers[] = {
    "anthropic", "cerebras", "gemini", "groq", "mistral", "openai", "openrouter", "perplexity", "together", "vaska", "x",
};

constexpr std::string_view k_local_servers[] = {
    "ollama", "mlx", "llamacpp", "localai", "llmstudio", "koboldcpp", "vllm", "jan", "textgenwebui",
};

// The companion daemons first, then the daemon's HTTP rows.
constexpr std::string_view k_known[] = {
    "riradud",   "apple",      "vaska",     "cerebras", "gemini",  "groq",    "anthropic", "mistral",
    "openai",    "openrouter", "perplexity", "together", "x",       "ollama",  "mlx",       "llmstudio",
    "koboldcpp", "llamacpp",   "vllm",       "localai",  "jan",     "textgenwebui",
};

}  // namespace

const char* key_variable_for(std::string_view provider) {
  for (const key_variable& k : k_key_variables) {
    // The variable cannot be derived by upper-casing the name: "x" maps to XAI_API_KEY.
    if (k.provider == provider) return k.variable;
  }
  return nullptr;
}

bool is_known_provider(std::string_view provider) {
  return std::ranges::find(k_known, provider) != std::end(k_known);
}

std::span<const std::string_view> known_providers() { return k_known; }

bool answers_in_full(std::string_view provider) {
  // The membership test keeps unknown names false; without it a misspelt name would pass the three
  // exclusions.
  return is_known_provider(provider) && provider != "vaska" && provider != "riradud" && provider != "apple";
}

std::string known_provider_list() {
  std::string list;
  for (std::string_view name : k_known) {
    if (!list.empty()) list += ", ";
    list += name;
  }
  return list;
}

std::span<const std::string_view> keyed_providers() { return k_keyed_providers; }

std::span<const std::string_view> local_server_providers() { return k_local_servers; }

}  // namespace divavo_keys
