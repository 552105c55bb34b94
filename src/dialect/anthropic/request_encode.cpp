// Anthropic takes the system text apart from the turns, wants user and
// assistant turns to alternate, tool calls as tool_use blocks with an input
// object and tool results as blocks of the user's turn, and a token limit on
// every request. Thinking needs room: its budget must stay under max_tokens,
// and it refuses a changed temperature or top_k beside it.
#include "dialect/anthropic/request_encode.h"

#include "dialect/reasoning_mapping.h"
#include "base/daemon_state.h"
#include "base/json_build.h"
#include "base/json_parse.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

using namespace json_build;

namespace dialect::anthropic {

namespace {

constexpr int64_t k_default_max_tokens = 4096;
constexpr int64_t k_min_thinking_budget = 1024;  // Anthropic refuses a smaller one
constexpr double k_min_top_p_with_thinking = 0.95;

void note_dropped(const char* name) {
    if (debug_mode) fprintf(stderr, "[DEBUG] anthropic request: dropped \"%s\"\n", name);
}

void add_string(json_object* obj, const char* name, std::string_view text) { add(obj, name, new_string(text)); }

// A number in its shortest form that reads back the same (0.7, not json-c's
// 0.69999999999999996).
void add_number(json_object* obj, const char* name, double value) {
    char text[32];
    if (!std::isfinite(value)) return note_dropped(name);  // JSON has no NaN or infinity
    auto [end, status] = std::to_chars(text, text + sizeof text - 1, value);
    if (status != std::errc()) return note_dropped(name);
    *end = '\0';
    add(obj, name, json_object_new_double_s(value, text));
}

void add_cache_mark(json_object* block, const std::optional<canonical::cache_mark>& mark) {
    if (!mark) return;
    ptr control(allocated(json_object_new_object()));
    add_string(control.get(), "type", "ephemeral");
    if (!mark->ttl.empty()) add_string(control.get(), "ttl", mark->ttl);
    add(block, "cache_control", control.release());
}

json_object* typed_block(const char* type) {
    ptr block(allocated(json_object_new_object()));
    add_string(block.get(), "type", type);
    return block.release();
}

// A JSON text parsed into an object; anything else becomes {} (Anthropic
// takes only an object as a tool's input or schema).
json_object* object_of(std::string_view text, bool* parsed_ok) {
    json_object* parsed = parse_json_bytes(text.data(), text.size());
    *parsed_ok = json_object_is_type(parsed, json_type_object);
    if (*parsed_ok) return parsed;
    json_object_put(parsed);
    return allocated(json_object_new_object());
}

// An image or document's source: base64 data, a URL, or (documents) text.
json_object* source_of(const canonical::part& part) {
    ptr source(allocated(json_object_new_object()));
    if (!part.data.empty()) {
        add_string(source.get(), "type", "base64");
        add_string(source.get(), "media_type", part.media_type);
        add_string(source.get(), "data", part.data);
    } else if (!part.url.empty()) {
        add_string(source.get(), "type", "url");
        add_string(source.get(), "url", part.url);
    } else if (part.kind == canonical::part_kind::document) {
        add_string(source.get(), "type", "text");
        add_string(source.get(), "media_type", part.media_type.empty() ? "text/plain" : part.media_type);
        add_string(source.get(), "data", part.text);
    } else {
        return nullptr;
    }
    return source.release();
}

json_object* block_of(const canonical::part& part);

// A tool result's content: its text, image and document parts as blocks.
json_object* result_content(const std::vector<canonical::part>& parts) {
    ptr blocks(allocated(json_object_new_array()));
    for (const canonical::part& inner : parts) {
        using canonical::part_kind;
        if (inner.kind != part_kind::text && inner.kind != part_kind::image && inner.kind != part_kind::document) {
            note_dropped("tool_result content part");
            continue;
        }
        if (json_object* block = block_of(inner)) append(blocks.get(), block);
    }
    return blocks.release();
}

// One part as a content block, or null for a part Anthropic cannot take
// (empty text, an image without a source).
json_object* block_of(const canonical::part& part) {
    ptr block;
    switch (part.kind) {
    case canonical::part_kind::text:
        if (part.text.empty()) return nullptr;  // Anthropic refuses empty text blocks
        block.reset(typed_block("text"));
        add_string(block.get(), "text", part.text);
        break;
    case canonical::part_kind::image:
    case canonical::part_kind::document: {
        json_object* source = source_of(part);
        if (source == nullptr) {
            note_dropped("image without a source");
            return nullptr;
        }
        const bool document = part.kind == canonical::part_kind::document;
        block.reset(typed_block(document ? "document" : "image"));
        add(block.get(), "source", source);
        if (document && !part.title.empty()) add_string(block.get(), "title", part.title);
        break;
    }
    case canonical::part_kind::tool_call: {
        block.reset(typed_block("tool_use"));
        add_string(block.get(), "id", part.id);
        add_string(block.get(), "name", part.name);
        bool parsed_ok = false;
        add(block.get(), "input", object_of(part.arguments.empty() ? "{}" : part.arguments, &parsed_ok));
        if (!parsed_ok && debug_mode)
            fprintf(stderr, "[DEBUG] anthropic request: the arguments of tool call \"%s\" are no JSON object; sent {}\n",
                    part.id.c_str());
        break;
    }
    case canonical::part_kind::tool_result:
        block.reset(typed_block("tool_result"));
        add_string(block.get(), "tool_use_id", part.id);
        if (!part.content.empty()) {
            ptr content(result_content(part.content));
            if (json_object_array_length(content.get()) > 0) add(block.get(), "content", content.release());
        }
        if (part.is_error) add(block.get(), "is_error", json_object_new_boolean(1));
        break;
    case canonical::part_kind::reasoning:
        block.reset(typed_block("thinking"));
        add_string(block.get(), "thinking", part.text);
        add_string(block.get(), "signature", part.signature);
        break;
    case canonical::part_kind::redacted_reasoning:
        block.reset(typed_block("redacted_thinking"));
        add_string(block.get(), "data", part.data);
        break;
    }
    add_cache_mark(block.get(), part.cache);
    return block.release();
}

// The system text: one string as Anthropic has always taken it, or text
// blocks when a part carries a cache mark, which only a block can hold.
json_object* system_of(const std::vector<canonical::part>& parts) {
    bool marked = false;
    std::string joined;
    for (const canonical::part& part : parts) {
        if (part.kind != canonical::part_kind::text) {
            note_dropped("system part that is not text");
            continue;
        }
        if (part.text.empty()) continue;
        marked = marked || part.cache.has_value();
        if (!joined.empty()) joined.append("\n\n");
        joined.append(part.text);
    }
    if (joined.empty()) return nullptr;
    if (!marked) return new_string(joined);
    ptr blocks(allocated(json_object_new_array()));
    for (const canonical::part& part : parts)
        if (part.kind == canonical::part_kind::text && !part.text.empty()) append(blocks.get(), block_of(part));
    return blocks.release();
}

// The turns, each a role and content blocks; a turn of the same role as the
// one before joins it, since Anthropic wants the roles to alternate.
json_object* messages_of(const std::vector<canonical::message>& messages) {
    ptr out(allocated(json_object_new_array()));
    json_object* last_blocks = nullptr;
    canonical::role last_role = canonical::role::user;
    for (const canonical::message& message : messages) {
        ptr blocks(allocated(json_object_new_array()));
        for (const canonical::part& part : message.parts)
            if (json_object* block = block_of(part)) append(blocks.get(), block);
        if (json_object_array_length(blocks.get()) == 0) continue;  // Anthropic refuses an empty turn
        if (last_blocks != nullptr && message.who == last_role) {
            const size_t n = json_object_array_length(blocks.get());
            for (size_t i = 0; i < n; ++i) append(last_blocks, json_object_get(json_object_array_get_idx(blocks.get(), i)));
            continue;
        }
        ptr turn(allocated(json_object_new_object()));
        add_string(turn.get(), "role", message.who == canonical::role::user ? "user" : "assistant");
        last_blocks = blocks.get();
        last_role = message.who;
        add(turn.get(), "content", blocks.release());
        append(out.get(), turn.release());
    }
    return out.release();
}

json_object* tools_of(const std::vector<canonical::tool>& tools) {
    ptr out(allocated(json_object_new_array()));
    for (const canonical::tool& tool : tools) {
        ptr entry(allocated(json_object_new_object()));
        add_string(entry.get(), "name", tool.name);
        if (!tool.description.empty()) add_string(entry.get(), "description", tool.description);
        bool parsed_ok = false;
        ptr schema(object_of(tool.parameters.empty() ? "{}" : tool.parameters, &parsed_ok));
        if (json_object_object_length(schema.get()) == 0) add_string(schema.get(), "type", "object");
        add(entry.get(), "input_schema", schema.release());
        add_cache_mark(entry.get(), tool.cache);
        append(out.get(), entry.release());
    }
    return out.release();
}

json_object* tool_choice_of(const canonical::tool_choice& choice) {
    ptr out(allocated(json_object_new_object()));
    using kind = canonical::tool_choice::kind;
    switch (choice.how) {
    case kind::automatic: add_string(out.get(), "type", "auto"); break;
    case kind::none: add_string(out.get(), "type", "none"); break;
    case kind::required: add_string(out.get(), "type", "any"); break;
    case kind::named:
        add_string(out.get(), "type", "tool");
        add_string(out.get(), "name", choice.name);
        break;
    }
    // "none" takes no such flag.
    if (!choice.parallel_calls && choice.how != kind::none)
        add(out.get(), "disable_parallel_tool_use", json_object_new_boolean(1));
    return out.release();
}

// The thinking budget the request asks for, or nullopt when it asks for none.
std::optional<int64_t> thinking_budget(const std::optional<canonical::reasoning_request>& reasoning) {
    if (!reasoning || !reasoning->enabled || reasoning->effort == "none") return std::nullopt;
    int64_t budget = reasoning->budget_tokens ? *reasoning->budget_tokens : reasoning_budget_for(reasoning->effort);
    return budget < k_min_thinking_budget ? k_min_thinking_budget : budget;
}

}  // namespace

std::string encode_request(const canonical::chat_request& request, std::string_view model) {
    const canonical::options& opts = request.opts;
    ptr body(allocated(json_object_new_object()));
    add_string(body.get(), "model", model.empty() ? std::string_view(request.model) : model);

    const std::optional<int64_t> budget = thinking_budget(opts.reasoning);
    int64_t max_tokens = opts.max_tokens.value_or(k_default_max_tokens);
    // The budget counts within max_tokens: leave the answer the room asked for.
    if (budget && max_tokens <= *budget) max_tokens = *budget + opts.max_tokens.value_or(k_default_max_tokens);
    add(body.get(), "max_tokens", json_object_new_int64(max_tokens));

    if (json_object* system = system_of(request.system)) add(body.get(), "system", system);
    add(body.get(), "messages", messages_of(request.messages));

    if (!request.tools.empty()) add(body.get(), "tools", tools_of(request.tools));
    if (request.choice) add(body.get(), "tool_choice", tool_choice_of(*request.choice));
    if (!opts.stop.empty()) {
        ptr stops(allocated(json_object_new_array()));
        for (const std::string& stop : opts.stop) append(stops.get(), new_string(stop));
        add(body.get(), "stop_sequences", stops.release());
    }
    if (opts.temperature) {
        if (budget)
            note_dropped("temperature");
        else
            add_number(body.get(), "temperature", *opts.temperature);
    }
    if (opts.top_p) {
        if (budget && *opts.top_p < k_min_top_p_with_thinking)
            note_dropped("top_p");
        else
            add_number(body.get(), "top_p", *opts.top_p);
    }
    if (opts.top_k) {
        if (budget)
            note_dropped("top_k");
        else
            add(body.get(), "top_k", json_object_new_int64(*opts.top_k));
    }
    if (!opts.user.empty()) {
        ptr metadata(allocated(json_object_new_object()));
        add_string(metadata.get(), "user_id", opts.user);
        add(body.get(), "metadata", metadata.release());
    }
    if (budget) {
        ptr thinking(allocated(json_object_new_object()));
        add_string(thinking.get(), "type", "enabled");
        add(thinking.get(), "budget_tokens", json_object_new_int64(*budget));
        add(body.get(), "thinking", thinking.release());
    } else if (opts.reasoning && (!opts.reasoning->enabled || opts.reasoning->effort == "none")) {
        ptr thinking(allocated(json_object_new_object()));
        add_string(thinking.get(), "type", "disabled");
        add(body.get(), "thinking", thinking.release());
    }
    if (opts.seed) note_dropped("seed");
    if (!opts.response_format.empty()) note_dropped("response_format");
    if (request.stream) add(body.get(), "stream", json_object_new_boolean(1));
    return text_of(body.get());
}

}  // namespace dialect::anthropic
