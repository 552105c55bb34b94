// What models cost: prices per million tokens for each (provider, model),
// read from the table installed with the package and the user's own file,
// which adds or overrides rows. Used by the daemon (the budget) and by
// divavo-usage (cost columns); plain C++ and json-c, no daemon state.
//
// File format: {"<provider>": {"<model>": {"input": 5, "output": 25,
// "cache_read": 0.5, "cache_write": 6.25, "read": "YYYY-MM-DD"}}}; members
// whose names begin with "_" are notes and skipped. A missing cache price
// charges those tokens at the input price.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

struct model_price {
    double input = 0;  // US dollars per million tokens
    double output = 0;
    double cache_read = 0;
    double cache_write = 0;
    std::string read;  // the date the price was read from the provider's page
};

struct token_classes {
    uint64_t input = 0;  // neither read from the cache nor written to it
    uint64_t output = 0;
    uint64_t cache_read = 0;
    uint64_t cache_write = 0;
};

double cost_usd(const model_price& price, const token_classes& tokens);

class price_table {
public:
    // Adds the rows of the JSON text; false with *error set when it is not a
    // table (rows read before the fault are kept). `origin` names it in errors.
    bool add_text(std::string_view text, std::string_view origin, std::string* error);
    // The same for a file; a missing file is no error and adds nothing.
    bool add_file(const std::string& path, std::string* error);

    // The model's price, or null. A dated snapshot ("claude-opus-4-5-20251101",
    // "gpt-4o-2024-08-06") takes its family's price when it has none of its own.
    const model_price* find(std::string_view provider, std::string_view model) const;
    bool empty() const { return rows_.empty(); }

private:
    std::map<std::string, model_price, std::less<>> rows_;  // "provider/model"
};

// Where the tables are: the package's (DIVAVO_PRICES_PATH when built, may be
// overridden by the environment's DIVAVO_PRICES) and the user's
// ($XDG_CONFIG_HOME/divavo/prices.json, else $HOME/.config/divavo/prices.json);
// empty when it cannot be named.
std::string package_prices_path();
std::string user_prices_path();
