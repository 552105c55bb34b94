#include "usage/by_model.h"

#include "usage/budget.h"
#include "usage/by_model_layout.h"
#include "usage/by_model_table.h"
#include "usage/ledger_file.h"
#include "usage/mapping_guard.h"
#include "usage/price_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace by_model_layout;

namespace {

unsigned char* image = nullptr;  // the shared mapping, null while off
int file_fd = -1;
dev_t file_dev = 0;
ino_t file_ino = 0;
char dir_path[4096];
char file_path[4096];
usage_reports reports;
bool (*provider_costs_nothing)(const char* provider_name) = nullptr;

std::unique_ptr<by_model_index> slot_index;
price_table prices;
// Each slot's price, looked up at the slot's first chat after a rebuild.
std::vector<const model_price*> slot_price;
std::vector<unsigned char> slot_price_known;

void forget_slot_prices() { std::fill(slot_price_known.begin(), slot_price_known.end(), 0); }

template <typename Touch>
bool touch_file(Touch&& touch) {
    return mapping_guard_run(image, k_file_size, [&] { touch(); });
}

void file_unmap() {
    if (image == nullptr) return;
    msync(image, k_file_size, MS_SYNC);
    munmap(image, k_file_size);
    image = nullptr;
    close(file_fd);
    file_fd = -1;
}

void file_off(const char* why) {
    if (reports.verbose) fprintf(stderr, "[DEBUG] %s; usage by model off\n", why);
    file_unmap();
}

bool extend_if_short() {
    struct stat st{};
    if (fstat(file_fd, &st) != 0) return false;
    if (st.st_size >= static_cast<off_t>(k_file_size)) return true;
    if (ftruncate(file_fd, k_file_size) != 0) {
        if (reports.verbose) perror("by_model_extend: ftruncate");
        return false;
    }
    if (reports.verbose)
        fprintf(stderr, "[DEBUG] Usage by model shortened to %lld bytes; extended again\n",
                static_cast<long long>(st.st_size));
    return true;
}

// Sets the image up and indexes it; false when the file was cut under it.
bool prepare_and_index() {
    forget_slot_prices();
    return touch_file([] {
        by_model_prepare(image);
        slot_index->rebuild(image);
    });
}

bool file_map(const ledger_file& file, const char* tag) {
    char call[64];
    if (file.size < static_cast<off_t>(k_file_size) && ftruncate(file.fd, k_file_size) != 0) {
        snprintf(call, sizeof call, "%s: ftruncate", tag);
        if (reports.verbose) perror(call);
        close(file.fd);
        return false;
    }
    void* mapped = mmap(nullptr, k_file_size, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
    if (mapped == MAP_FAILED) {
        snprintf(call, sizeof call, "%s: mmap", tag);
        if (reports.verbose) perror(call);
        close(file.fd);
        return false;
    }
    file_fd = file.fd;
    file_dev = file.dev;
    file_ino = file.ino;
    image = static_cast<unsigned char*>(mapped);
    if (!prepare_and_index() && !(extend_if_short() && prepare_and_index())) {
        file_off("Usage by model shortened while being set up");
        return false;
    }
    if (reports.verbose) fprintf(stderr, "[DEBUG] Usage by model: %s\n", file_path);
    return true;
}

uint64_t load64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
uint32_t load32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

std::string cut_name(const unsigned char* at, size_t max) {
    return std::string(reinterpret_cast<const char*>(at), strnlen(reinterpret_cast<const char*>(at), max));
}

// The running period's cost from the file's slots of that period.
void rebuild_budget() {
    const budget_rule& rule = budget_current_rule();
    if (!rule.on || image == nullptr) return;
    const uint32_t period = budget_period_of(rule, local_day_now());
    std::vector<std::pair<uint32_t, double>> costs;
    (void)touch_file([&] {
        const uint64_t first = load64(image + k_first_at), next = load64(image + k_next_at);
        for (uint64_t s = first; s < next; ++s) {
            const unsigned char* slot = image + slot_at(s);
            const uint32_t day = load32(slot + k_day_at);
            if (budget_period_of(rule, day) != period) continue;
            const std::string provider = cut_name(slot + k_provider_at, k_provider_max);
            if (provider_costs_nothing != nullptr && provider_costs_nothing(provider.c_str())) continue;
            const model_price* price = prices.find(provider, cut_name(slot + k_model_at, k_model_max));
            if (price == nullptr) continue;
            const token_classes tokens{load64(slot + k_input_at), load64(slot + k_output_at),
                                       load64(slot + k_cache_read_at), load64(slot + k_cache_write_at)};
            costs.emplace_back(day, cost_usd(*price, tokens));
        }
    });
    for (const auto& [day, cost] : costs) budget_add_cost(day, cost);
    if (reports.verbose) fprintf(stderr, "[DEBUG] Budget: $%.4f spent this period\n", budget_spent(local_day_now()));
}

void load_prices() {
    std::string error;
    if (!prices.add_file(package_prices_path(), &error) && reports.warn != nullptr)
        reports.warn(("prices: " + error).c_str());
    const std::string user = user_prices_path();
    if (!user.empty() && !prices.add_file(user, &error) && reports.warn != nullptr)
        reports.warn(("prices: " + error).c_str());
}

void read_budget() {
    const char* given = getenv("DIVAVO_BUDGET");
    budget_rule rule;
    if (given != nullptr && *given != '\0' && !budget_parse(given, &rule) && reports.warn != nullptr) {
        char text[256];
        snprintf(text, sizeof text, "DIVAVO_BUDGET=%.100s is not <dollars>/day or <dollars>/month; no budget", given);
        reports.warn(text);
    }
    budget_set_rule(rule);
}

const model_price* price_of(const by_model_chat& chat) {
    return chat.local || chat.model == nullptr ? nullptr : prices.find(chat.provider, chat.model);
}

// The day cached with its bounds, so that a chat reads only the clock.
time_t day_begins = 0, day_ends = 0;
uint32_t day_cached = 0;

// The daemon's warning sink, for the refusals reworded to name this file's
// part: the ledger beside it has its own "usage tracking off".
void (*forward_warning)(const char* text) = nullptr;
void warn_as_by_model(const char* text) {
    constexpr std::string_view ledger_words = "usage tracking off: ";
    std::string line(text);
    if (line.rfind(ledger_words, 0) == 0) line.replace(0, ledger_words.size(), "usage by model off: ");
    forward_warning(line.c_str());
}

}  // namespace

uint32_t local_day_now() {
    const time_t now = time(nullptr);
    if (now >= day_begins && now < day_ends) return day_cached;
    struct tm local{};
    if (localtime_r(&now, &local) == nullptr) return day_cached;
    day_cached = static_cast<uint32_t>((local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday);
    struct tm midnight = local;
    midnight.tm_hour = midnight.tm_min = midnight.tm_sec = 0;
    midnight.tm_isdst = -1;
    day_begins = mktime(&midnight);
    midnight.tm_mday += 1;
    midnight.tm_hour = midnight.tm_min = midnight.tm_sec = 0;
    midnight.tm_isdst = -1;
    day_ends = mktime(&midnight);
    if (day_begins == -1 || day_ends == -1) day_begins = day_ends = 0;  // ask again next time
    return day_cached;
}

void by_model_init(const char* dir, const char* file, const usage_reports& given,
                   bool (*costs_nothing)(const char* provider_name)) {
    reports = given;
    provider_costs_nothing = costs_nothing;
    forward_warning = given.warn;
    if (given.warn != nullptr) reports.warn = warn_as_by_model;
    snprintf(dir_path, sizeof dir_path, "%s", dir);
    snprintf(file_path, sizeof file_path, "%s", file);
    load_prices();
    read_budget();
    slot_index = std::make_unique<by_model_index>();
    slot_price.assign(k_slots, nullptr);
    slot_price_known.assign(k_slots, 0);
    mapping_guard_install();
    ledger_file opened = ledger_file_open(dir_path, file_path, true, "by_model_init", reports);
    if (opened.fd >= 0 && file_map(opened, "by_model_init")) rebuild_budget();
}

void by_model_add(const by_model_chat& chat) {
    if (chat.provider == nullptr) return;
    const uint32_t day = local_day_now();
    const char* model = chat.model != nullptr ? chat.model : "";
    const by_model_key key{chat.provider, model, day};
    const by_model_counts counts{chat.failed,     chat.input,     chat.output,    chat.cache_read,
                                 chat.cache_write, chat.reasoning, chat.latency_ms};
    const token_classes tokens{chat.input, chat.output, chat.cache_read, chat.cache_write};
    if (image == nullptr) {
        // No file: the budget still counts.
        if (const model_price* price = price_of(chat); price != nullptr) budget_add_cost(day, cost_usd(*price, tokens));
        return;
    }
    uint32_t slot = 0;
    bool created = false, dropped = false;
    auto record = [&] { slot = by_model_record(image, *slot_index, key, counts, &created, &dropped); };
    if (!touch_file(record)) {
        // Shortened under the mapping: extended again and counted anew, once.
        if (!extend_if_short()) return file_off("Usage by model cannot be extended again");
        if (!prepare_and_index() || !touch_file(record)) {
            if (reports.verbose) fputs("[DEBUG] Usage by model could not be written (shortened again, or no room on disk); chat not counted\n",
                      stderr);
            return;
        }
        created = true;
    }
    if (dropped) forget_slot_prices();
    if (created || !slot_price_known[slot]) {
        slot_price[slot] = price_of(chat);
        slot_price_known[slot] = 1;
    }
    if (slot_price[slot] != nullptr) budget_add_cost(day, cost_usd(*slot_price[slot], tokens));
}

void by_model_close() { file_unmap(); }

bool by_model_budget_refuses(const char* provider, const char* model, bool local, std::string* text) {
    if (!budget_current_rule().on || local || provider == nullptr || model == nullptr) return false;
    if (prices.find(provider, model) == nullptr) return false;
    return budget_reached(local_day_now(), text);
}

bool by_model_is_on() { return image != nullptr; }

const char* by_model_file_name() {
    const char* slash = strrchr(file_path, '/');
    return slash != nullptr ? slash + 1 : file_path;
}

void by_model_on_path_changed() {
    if (file_path[0] == '\0') return;
    struct stat st{};
    const bool present = lstat(file_path, &st) == 0;
    if (image != nullptr) {
        if (present && st.st_dev == file_dev && st.st_ino == file_ino) return;
        if (reports.verbose) fprintf(stderr, "[DEBUG] Usage by model %s replaced; reopening\n", file_path);
        file_unmap();
    }
    ledger_file file = ledger_file_open(dir_path, file_path, false, "by_model_reopen", reports);
    if (file.fd >= 0) file_map(file, "by_model_reopen");
}

void by_model_on_modified() {
    if (image == nullptr) return;
    if (!extend_if_short()) return file_off("Usage by model cannot be extended again");
    (void)prepare_and_index();
}
