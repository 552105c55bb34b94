#include "answer/usage_classes.h"

#include "base/json_parse.h"
#include "dialect/dialect_table.h"
#include "provider/catalogue.h"

#include <json-c/json.h>

namespace {

uint64_t count(const std::optional<int64_t>& n) { return n && *n > 0 ? static_cast<uint64_t>(*n) : 0; }

}  // namespace

chat_tokens chat_tokens_of(const full_usage& usage) {
    chat_tokens tokens;
    tokens.cache_read = count(usage.token_cached);
    tokens.cache_write = count(usage.token_cache_write);
    const uint64_t in = count(usage.token_in);
    const uint64_t cached = tokens.cache_read + tokens.cache_write;
    // token_in holds the cached tokens too; a provider that reports more
    // cached than input leaves no uncached input rather than a wrapped count.
    tokens.input = in > cached ? in - cached : 0;
    tokens.output = count(usage.token_out);
    tokens.reasoning = count(usage.token_reasoning);
    return tokens;
}

chat_tokens chat_tokens_of_body(provider_dialect dialect, json_object* parsed) {
    if (!json_object_is_type(parsed, json_type_object)) return {};
    const canonical::usage usage = dialect::dialect_row_of(dialect).plain_usage(parsed);
    chat_tokens tokens;
    tokens.input = count(usage.input);
    tokens.output = count(usage.output);
    tokens.cache_read = count(usage.cache_read);
    tokens.cache_write = count(usage.cache_write);
    tokens.reasoning = count(usage.reasoning);
    return tokens;
}
