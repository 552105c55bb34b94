// by_model_cost: what recording one chat in the usage by model costs, in
// process, on a real file under a temporary directory: nanoseconds per chat
// for a steady mix of (provider, model) keys, priced and unpriced, and the
// system calls it makes (none expected: counted by strace when asked).
//
//   build/bench/by_model_cost [--chats N] [--rounds N]
// Prints the median and the spread over the rounds.
#include "usage/by_model.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    size_t chats = 2000000, rounds = 7;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--chats") == 0) chats = strtoull(argv[i + 1], nullptr, 10);
        if (strcmp(argv[i], "--rounds") == 0) rounds = strtoull(argv[i + 1], nullptr, 10);
    }
    char dir_template[] = "/tmp/by-model-cost.XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (dir == nullptr) return 1;
    const std::string vaska = std::string(dir) + "/.vaska";
    mkdir(vaska.c_str(), 0700);
    std::filesystem::create_directories(std::string(dir) + "/config/divavo");
    std::ofstream(std::string(dir) + "/config/divavo/prices.json")
        << R"({"openai": {"gpt-5.2": {"input": 1.75, "output": 14, "cache_read": 0.175}},
              "anthropic": {"claude-opus-4-5": {"input": 5, "output": 25, "cache_read": 0.5, "cache_write": 6.25}}})";
    setenv("XDG_CONFIG_HOME", (std::string(dir) + "/config").c_str(), 1);
    setenv("DIVAVO_PRICES", "/nonexistent", 1);
    setenv("DIVAVO_BUDGET", "1000000/day", 1);
    by_model_init(vaska.c_str(), (vaska + "/usage-by-model.dat").c_str(), {}, [](const char*) { return false; });
    if (!by_model_is_on()) {
        fputs("by_model_cost: the file could not be mapped\n", stderr);
        return 1;
    }
    const struct {
        const char* provider;
        const char* model;
    } keys[] = {{"openai", "gpt-5.2"}, {"anthropic", "claude-opus-4-5-20251101"}, {"groq", "moonshotai/kimi-k2-instruct"},
                {"openrouter", "deepseek/deepseek-r1-0528:free"}};
    std::vector<double> ns;
    for (size_t r = 0; r < rounds; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        for (size_t i = 0; i < chats; ++i) {
            by_model_chat chat;
            chat.provider = keys[i & 3].provider;
            chat.model = keys[i & 3].model;
            chat.input = 100 + (i & 7);
            chat.output = 30;
            chat.cache_read = 800;
            chat.latency_ms = 40;
            by_model_add(chat);
        }
        ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                     static_cast<double>(chats));
    }
    std::sort(ns.begin(), ns.end());
    printf("usage by model, %zu chats a round, %zu rounds: %.1f ns per chat (%.1f-%.1f)\n", chats, rounds,
           ns[ns.size() / 2], ns.front(), ns.back());
    by_model_close();
    std::filesystem::remove_all(dir);
    return 0;
}
