// Base addresses of the local-server rows taken from the environment.
#include "provider/catalogue.h"
#include "provider/local_addresses.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(LocalAddresses, ParsesUrlsAndOllamaHostForms) {
    struct {
        const char* value;
        address_form form;
        const char* base;  // null: refused
    } cases[] = {
        {"http://127.0.0.1:8081", address_form::url, "http://127.0.0.1:8081"},
        {"http://gpu-box.lan:8000/", address_form::url, "http://gpu-box.lan:8000"},
        {"https://llm.example.org/vllm/", address_form::url, "https://llm.example.org/vllm"},
        {"  'http://[::1]:8080'  ", address_form::url, "http://[::1]:8080"},
        {"HTTP://Box:1234", address_form::url, "http://Box:1234"},
        // The OpenAI-compatible base other tools take: the row's paths begin with /v1 already.
        {"http://127.0.0.1:8081/v1", address_form::url, "http://127.0.0.1:8081"},
        {"http://127.0.0.1:8081/v1/", address_form::url, "http://127.0.0.1:8081"},
        {"https://llm.example.org/vllm/v1", address_form::url, "https://llm.example.org/vllm"},
        {"http://v1", address_form::url, "http://v1"},
        {"http://box/v10", address_form::url, "http://box/v10"},
        {"http://box/apiv1", address_form::url, "http://box/apiv1"},
        {"127.0.0.1:8081", address_form::url, nullptr},
        {"ftp://box:21", address_form::url, nullptr},
        {"http://", address_form::url, nullptr},
        {"http://box:99999", address_form::url, nullptr},
        {"http://box:8000/?x=1", address_form::url, nullptr},
        {"http://box:8000/#top", address_form::url, nullptr},
        {"http://me:secret@box:8000", address_form::url, nullptr},
        {"http://bad host:80", address_form::url, nullptr},
        {"   ", address_form::url, nullptr},
        // As Ollama's own tools read OLLAMA_HOST.
        {"gpu-box", address_form::ollama_host, "http://gpu-box:11434"},
        {"0.0.0.0", address_form::ollama_host, "http://0.0.0.0:11434"},
        {"gpu-box:11500", address_form::ollama_host, "http://gpu-box:11500"},
        {":11500", address_form::ollama_host, "http://127.0.0.1:11500"},
        {"::1", address_form::ollama_host, "http://[::1]:11434"},
        {"[::1]:11500", address_form::ollama_host, "http://[::1]:11500"},
        {"http://gpu-box:11500", address_form::ollama_host, "http://gpu-box:11500"},
        {"https://ollama.example.org", address_form::ollama_host, "https://ollama.example.org"},
        {"gpu-box:11500/v1", address_form::ollama_host, "http://gpu-box:11500"},
        {"gpu-box:port", address_form::ollama_host, nullptr},
        {"unix:///run/ollama.sock", address_form::ollama_host, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        base_address parsed = parse_base_address(c.value, c.form);
        if (c.base == nullptr) {
            EXPECT_FALSE(parsed.ok) << parsed.base;
            EXPECT_FALSE(parsed.error.empty());
        } else {
            EXPECT_TRUE(parsed.ok) << parsed.error;
            EXPECT_EQ(parsed.base, c.base);
        }
    }
}

// Unset variables leave the catalogue's own URLs in place, the very pointers;
// set ones move only their row, keeping the catalogue's paths.
TEST(LocalAddresses, EnvironmentMovesOnlyItsRow) {
    const char* names[] = {"OLLAMA_HOST", "DIVAVO_OLLAMA_URL", "DIVAVO_LLAMACPP_URL", "DIVAVO_VLLM_URL",
                           "DIVAVO_OPENAI_URL"};
    for (const char* name : names) unsetenv(name);
    local_addresses_from_environment();
    for (const provider_entry* row = provider_catalogue; row->name; ++row) {
        EXPECT_EQ(chat_url_of(row), row->chat_url) << row->name;
        EXPECT_EQ(models_url_of(row), row->models_url) << row->name;
    }

    setenv("OLLAMA_HOST", "gpu-box", 1);
    setenv("DIVAVO_LLAMACPP_URL", "http://127.0.0.1:8081", 1);
    setenv("DIVAVO_VLLM_URL", "not a url", 1);
    setenv("DIVAVO_OPENAI_URL", "http://127.0.0.1:9", 1);  // not a local server: no such variable
    testing::internal::CaptureStderr();
    local_addresses_from_environment();
    std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(chat_url_of(provider_lookup("ollama")), "http://gpu-box:11434/v1/chat/completions");
    EXPECT_STREQ(models_url_of(provider_lookup("ollama")), "http://gpu-box:11434/api/tags");
    EXPECT_STREQ(chat_url_of(provider_lookup("llamacpp")), "http://127.0.0.1:8081/v1/chat/completions");
    EXPECT_STREQ(models_url_of(provider_lookup("llamacpp")), "http://127.0.0.1:8081/v1/models");
    EXPECT_EQ(chat_url_of(provider_lookup("localai")), provider_lookup("localai")->chat_url) << "same port, other row";
    EXPECT_EQ(chat_url_of(provider_lookup("vllm")), provider_lookup("vllm")->chat_url);
    EXPECT_EQ(chat_url_of(provider_lookup("openai")), provider_lookup("openai")->chat_url);
    EXPECT_EQ(models_url_of(provider_lookup("vaska")), nullptr);
    // Detached, the warning goes to syslog; here (not in the foreground) nothing is printed.
    EXPECT_EQ(warnings, "");

    // The row's own variable wins over OLLAMA_HOST.
    setenv("DIVAVO_OLLAMA_URL", "http://other:1", 1);
    local_addresses_from_environment();
    EXPECT_STREQ(chat_url_of(provider_lookup("ollama")), "http://other:1/v1/chat/completions");
    // Given with /v1, the server is the same: Ollama's model list stays at its root.
    setenv("DIVAVO_OLLAMA_URL", "http://other:1/v1/", 1);
    local_addresses_from_environment();
    EXPECT_STREQ(chat_url_of(provider_lookup("ollama")), "http://other:1/v1/chat/completions");
    EXPECT_STREQ(models_url_of(provider_lookup("ollama")), "http://other:1/api/tags");

    for (const char* name : names) unsetenv(name);
    local_addresses_from_environment();
    EXPECT_EQ(chat_url_of(provider_lookup("llamacpp")), provider_lookup("llamacpp")->chat_url);
}

}  // namespace
