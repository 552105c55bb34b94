#include "price_table.h"  // beside it: divavo-usage compiles this file too

#include <json-c/json.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#ifndef DIVAVO_PRICES_PATH
#define DIVAVO_PRICES_PATH "/usr/share/divavo/prices.json"
#endif

namespace {

struct json_put {
    void operator()(json_object* o) const { json_object_put(o); }
};

bool read_price(json_object* value, double* out) {
    if (!json_object_is_type(value, json_type_double) && !json_object_is_type(value, json_type_int)) return false;
    *out = json_object_get_double(value);
    return *out >= 0;
}

std::string key_of(std::string_view provider, std::string_view model) {
    std::string key(provider);
    key += '/';
    key += model;
    return key;
}

// "-YYYYMMDD" or "-YYYY-MM-DD" at the end: the length of the name without it, or 0.
size_t family_length(std::string_view model) {
    auto digits = [&](size_t from, size_t n) {
        for (size_t i = from; i < from + n; ++i)
            if (!isdigit(static_cast<unsigned char>(model[i]))) return false;
        return true;
    };
    if (model.size() > 9 && model[model.size() - 9] == '-' && digits(model.size() - 8, 8)) return model.size() - 9;
    const size_t n = model.size();
    if (n > 11 && model[n - 11] == '-' && digits(n - 10, 4) && model[n - 6] == '-' && digits(n - 5, 2) &&
        model[n - 3] == '-' && digits(n - 2, 2))
        return n - 11;
    return 0;
}

}  // namespace

double cost_usd(const model_price& price, const token_classes& tokens) {
    return (static_cast<double>(tokens.input) * price.input + static_cast<double>(tokens.output) * price.output +
            static_cast<double>(tokens.cache_read) * price.cache_read +
            static_cast<double>(tokens.cache_write) * price.cache_write) /
           1e6;
}

bool price_table::add_text(std::string_view text, std::string_view origin, std::string* error) {
    std::unique_ptr<json_tokener, void (*)(json_tokener*)> tokener(json_tokener_new(), json_tokener_free);
    if (tokener == nullptr) {
        *error = "out of memory";
        return false;
    }
    std::unique_ptr<json_object, json_put> doc(
        json_tokener_parse_ex(tokener.get(), text.data(), static_cast<int>(text.size())));
    if (doc == nullptr || json_tokener_get_error(tokener.get()) != json_tokener_success ||
        !json_object_is_type(doc.get(), json_type_object)) {
        *error = std::string(origin) + ": not a JSON object";
        return false;
    }
    json_object_object_foreach(doc.get(), provider, models) {
        if (provider[0] == '_') continue;
        if (!json_object_is_type(models, json_type_object)) {
            *error = std::string(origin) + ": \"" + provider + "\" is not an object of models";
            return false;
        }
        json_object_object_foreach(models, model, row) {
            if (model[0] == '_') continue;
            model_price price;
            json_object* member = nullptr;
            auto number = [&](const char* name, double* out) {
                return json_object_object_get_ex(row, name, &member) && read_price(member, out);
            };
            if (!json_object_is_type(row, json_type_object) || !number("input", &price.input) ||
                !number("output", &price.output)) {
                *error = std::string(origin) + ": " + provider + "/" + model +
                         " needs \"input\" and \"output\" prices (dollars per million tokens, not negative)";
                return false;
            }
            if (!number("cache_read", &price.cache_read)) price.cache_read = price.input;
            if (!number("cache_write", &price.cache_write)) price.cache_write = price.input;
            if (json_object_object_get_ex(row, "read", &member) && json_object_is_type(member, json_type_string))
                price.read = json_object_get_string(member);
            rows_[key_of(provider, model)] = std::move(price);
        }
    }
    return true;
}

bool price_table::add_file(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return true;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return add_text(text, path, error);
}

const model_price* price_table::find(std::string_view provider, std::string_view model) const {
    if (auto it = rows_.find(key_of(provider, model)); it != rows_.end()) return &it->second;
    if (size_t n = family_length(model); n > 0)
        if (auto it = rows_.find(key_of(provider, model.substr(0, n))); it != rows_.end()) return &it->second;
    return nullptr;
}

std::string package_prices_path() {
    const char* given = getenv("DIVAVO_PRICES");
    return given != nullptr && *given != '\0' ? given : DIVAVO_PRICES_PATH;
}

std::string user_prices_path() {
    const char* config = getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') return std::string(config) + "/divavo/prices.json";
    const char* home = getenv("HOME");
    if (home == nullptr || *home == '\0') return {};
    return std::string(home) + "/.config/divavo/prices.json";
}
