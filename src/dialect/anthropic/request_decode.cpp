#include "dialect/anthropic/request_decode.h"

#include "base/daemon_state.h"
#include "base/json_build.h"
#include "base/json_parse.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace dialect::anthropic {
namespace {

using json_build::member;
using json_build::string_view_of;

// The path of the member being read, for error texts and debug lines.
std::string at(const std::string& path, const char* name) { return path.empty() ? name : path + "." + name; }
std::string at(const std::string& path, size_t index) { return path + "[" + std::to_string(index) + "]"; }

bool fail(std::string* error, const std::string& path, const char* what) {
    *error = path + " " + what;
    return false;
}

void dropped(const std::string& path) {
    if (debug_mode) fprintf(stderr, "[DEBUG] anthropic request: dropped \"%s\"\n", path.c_str());
}

// A --debug line for each member of `obj` outside `known`.
void drop_unknown(json_object* obj, const std::string& path, std::initializer_list<const char*> known) {
    if (!debug_mode) return;
    json_object_object_foreach(obj, key, value) {
        (void)value;
        bool is_known = false;
        for (const char* name : known) is_known = is_known || strcmp(key, name) == 0;
        if (!is_known) dropped(at(path, key));
    }
}

bool is_type(json_object* value, json_type type) { return json_object_is_type(value, type); }

// A string member that must be there.
bool required_string(json_object* obj, const char* name, const std::string& path, std::string* out,
                     std::string* error) {
    json_object* value = member(obj, name);
    if (!is_type(value, json_type_string)) return fail(error, at(path, name), "must be a string");
    out->assign(string_view_of(value));
    return true;
}

// A string member that may be missing (or null).
bool optional_string(json_object* obj, const char* name, const std::string& path, std::string* out,
                     std::string* error) {
    json_object* value = member(obj, name);
    if (value == nullptr) return true;
    if (!is_type(value, json_type_string)) return fail(error, at(path, name), "must be a string");
    out->assign(string_view_of(value));
    return true;
}

bool decode_cache(json_object* obj, const std::string& path, std::optional<canonical::cache_mark>* out,
                  std::string* error) {
    json_object* mark = member(obj, "cache_control");
    if (mark == nullptr) return true;
    const std::string here = at(path, "cache_control");
    if (!is_type(mark, json_type_object)) return fail(error, here, "must be an object");
    std::string type;
    if (!required_string(mark, "type", here, &type, error)) return false;
    if (type != "ephemeral") return fail(error, at(here, "type"), "must be \"ephemeral\"");
    canonical::cache_mark parsed;
    if (!optional_string(mark, "ttl", here, &parsed.ttl, error)) return false;
    drop_unknown(mark, here, {"type", "ttl"});
    *out = std::move(parsed);
    return true;
}

// An image's or a document's source: base64 data, a URL, or (documents) plain
// text. Sources another provider could not read (an uploaded file's id, a
// document of content blocks) leave `*kept` false.
bool decode_source(json_object* block, const std::string& path, bool is_document, canonical::part* out, bool* kept,
                   std::string* error) {
    *kept = true;
    json_object* source = member(block, "source");
    const std::string here = at(path, "source");
    if (!is_type(source, json_type_object)) return fail(error, here, "must be an object");
    std::string type;
    if (!required_string(source, "type", here, &type, error)) return false;
    if (type == "base64") {
        if (!required_string(source, "media_type", here, &out->media_type, error)) return false;
        if (!required_string(source, "data", here, &out->data, error)) return false;
        drop_unknown(source, here, {"type", "media_type", "data"});
    } else if (type == "url") {
        if (!required_string(source, "url", here, &out->url, error)) return false;
        drop_unknown(source, here, {"type", "url"});
    } else if (type == "text" && is_document) {
        if (!required_string(source, "data", here, &out->text, error)) return false;
        out->media_type = "text/plain";
        if (!optional_string(source, "media_type", here, &out->media_type, error)) return false;
        drop_unknown(source, here, {"type", "media_type", "data"});
    } else if (type == "file" || (type == "content" && is_document)) {
        dropped(at(here, "type") + "=" + type);
        *kept = false;
    } else {
        return fail(error, at(here, "type"),
                    is_document ? "must be \"base64\", \"url\", \"text\", \"content\" or \"file\""
                                : "must be \"base64\", \"url\" or \"file\"");
    }
    return true;
}

bool decode_blocks(json_object* content, const std::string& path, bool in_tool_result,
                   std::vector<canonical::part>* out, std::string* error);

// One content block; `*kept` stays false when it is dropped (true is returned).
bool decode_block(json_object* block, const std::string& path, bool in_tool_result, canonical::part* out,
                  bool* kept, std::string* error) {
    *kept = false;
    if (!is_type(block, json_type_object)) return fail(error, path, "must be an object");
    std::string type;
    if (!required_string(block, "type", path, &type, error)) return false;
    canonical::part& part = *out;
    bool has_source = true;
    if (type == "text") {
        part.kind = canonical::part_kind::text;
        if (!required_string(block, "text", path, &part.text, error)) return false;
        drop_unknown(block, path, {"type", "text", "cache_control"});
    } else if (type == "image") {
        part.kind = canonical::part_kind::image;
        if (!decode_source(block, path, false, &part, &has_source, error)) return false;
        drop_unknown(block, path, {"type", "source", "cache_control"});
    } else if (type == "document") {
        part.kind = canonical::part_kind::document;
        if (!decode_source(block, path, true, &part, &has_source, error)) return false;
        if (!optional_string(block, "title", path, &part.title, error)) return false;
        drop_unknown(block, path, {"type", "source", "title", "cache_control"});
    } else if (in_tool_result) {
        // A tool's output carries text, images and documents only.
        dropped(at(path, "type") + "=" + type);
        return true;
    } else if (type == "tool_use") {
        part.kind = canonical::part_kind::tool_call;
        if (!required_string(block, "id", path, &part.id, error)) return false;
        if (!required_string(block, "name", path, &part.name, error)) return false;
        json_object* input = member(block, "input");
        if (input == nullptr) {
            part.arguments = "{}";
        } else if (!is_type(input, json_type_object)) {
            return fail(error, at(path, "input"), "must be an object");
        } else {
            part.arguments = json_build::text_of(input);
        }
        drop_unknown(block, path, {"type", "id", "name", "input", "cache_control"});
    } else if (type == "tool_result") {
        part.kind = canonical::part_kind::tool_result;
        if (!required_string(block, "tool_use_id", path, &part.id, error)) return false;
        json_object* is_error = member(block, "is_error");
        if (is_error != nullptr && !is_type(is_error, json_type_boolean))
            return fail(error, at(path, "is_error"), "must be true or false");
        part.is_error = is_error != nullptr && json_object_get_boolean(is_error);
        json_object* content = member(block, "content");
        if (content != nullptr && !decode_blocks(content, at(path, "content"), true, &part.content, error))
            return false;
        drop_unknown(block, path, {"type", "tool_use_id", "is_error", "content", "cache_control"});
    } else if (type == "thinking") {
        part.kind = canonical::part_kind::reasoning;
        if (!required_string(block, "thinking", path, &part.text, error)) return false;
        if (!optional_string(block, "signature", path, &part.signature, error)) return false;
        drop_unknown(block, path, {"type", "thinking", "signature", "cache_control"});
    } else if (type == "redacted_thinking") {
        part.kind = canonical::part_kind::redacted_reasoning;
        if (!required_string(block, "data", path, &part.data, error)) return false;
        drop_unknown(block, path, {"type", "data", "cache_control"});
    } else {
        // Server tool blocks, search results, container uploads: nothing
        // another provider could take.
        dropped(at(path, "type") + "=" + type);
        return true;
    }
    if (!decode_cache(block, path, &part.cache, error)) return false;
    *kept = has_source;
    return true;
}

// Content as a string (one text part) or an array of blocks.
bool decode_blocks(json_object* content, const std::string& path, bool in_tool_result,
                   std::vector<canonical::part>* out, std::string* error) {
    if (is_type(content, json_type_string)) {
        canonical::part part;
        part.text.assign(string_view_of(content));
        out->push_back(std::move(part));
        return true;
    }
    if (!is_type(content, json_type_array)) return fail(error, path, "must be a string or an array of blocks");
    const size_t count = json_object_array_length(content);
    out->reserve(out->size() + count);
    for (size_t i = 0; i < count; ++i) {
        canonical::part part;
        bool kept = false;
        if (!decode_block(json_object_array_get_idx(content, i), at(path, i), in_tool_result, &part, &kept, error))
            return false;
        if (kept) out->push_back(std::move(part));
    }
    return true;
}

bool decode_system(json_object* system, canonical::chat_request* out, std::string* error) {
    if (system == nullptr) return true;
    if (is_type(system, json_type_string)) {
        canonical::part part;
        part.text.assign(string_view_of(system));
        out->system.push_back(std::move(part));
        return true;
    }
    if (!is_type(system, json_type_array)) return fail(error, "system", "must be a string or an array of text blocks");
    const size_t count = json_object_array_length(system);
    for (size_t i = 0; i < count; ++i) {
        json_object* block = json_object_array_get_idx(system, i);
        const std::string path = at("system", i);
        if (!is_type(block, json_type_object)) return fail(error, path, "must be an object");
        if (json_build::string_member(block, "type") != "text") return fail(error, at(path, "type"), "must be \"text\"");
        canonical::part part;
        if (!required_string(block, "text", path, &part.text, error)) return false;
        if (!decode_cache(block, path, &part.cache, error)) return false;
        drop_unknown(block, path, {"type", "text", "cache_control"});
        out->system.push_back(std::move(part));
    }
    return true;
}

bool decode_messages(json_object* messages, canonical::chat_request* out, std::string* error) {
    if (!is_type(messages, json_type_array)) return fail(error, "messages", "must be an array");
    const size_t count = json_object_array_length(messages);
    out->messages.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        json_object* message = json_object_array_get_idx(messages, i);
        const std::string path = at("messages", i);
        if (!is_type(message, json_type_object)) return fail(error, path, "must be an object");
        canonical::message turn;
        std::string role;
        if (!required_string(message, "role", path, &role, error)) return false;
        if (role == "user") {
            turn.who = canonical::role::user;
        } else if (role == "assistant") {
            turn.who = canonical::role::assistant;
        } else {
            return fail(error, at(path, "role"), "must be \"user\" or \"assistant\"");
        }
        json_object* content = member(message, "content");
        if (content == nullptr) return fail(error, at(path, "content"), "is missing");
        if (!decode_blocks(content, at(path, "content"), false, &turn.parts, error)) return false;
        drop_unknown(message, path, {"role", "content"});
        out->messages.push_back(std::move(turn));
    }
    return true;
}

bool decode_tools(json_object* tools, canonical::chat_request* out, std::string* error) {
    if (tools == nullptr) return true;
    if (!is_type(tools, json_type_array)) return fail(error, "tools", "must be an array");
    const size_t count = json_object_array_length(tools);
    for (size_t i = 0; i < count; ++i) {
        json_object* entry = json_object_array_get_idx(tools, i);
        const std::string path = at("tools", i);
        if (!is_type(entry, json_type_object)) return fail(error, path, "must be an object");
        auto type = json_build::string_member(entry, "type");
        if (type && *type != "custom") {
            // Anthropic's own tools (web search, code execution, its bash and
            // editor) run at Anthropic or have schemas only it knows.
            dropped(at(path, "type") + "=" + std::string(*type));
            continue;
        }
        canonical::tool tool;
        if (!required_string(entry, "name", path, &tool.name, error)) return false;
        if (!optional_string(entry, "description", path, &tool.description, error)) return false;
        json_object* schema = member(entry, "input_schema");
        if (schema == nullptr) {
            tool.parameters = "{}";
        } else if (!is_type(schema, json_type_object)) {
            return fail(error, at(path, "input_schema"), "must be an object");
        } else {
            tool.parameters = json_build::text_of(schema);
        }
        if (!decode_cache(entry, path, &tool.cache, error)) return false;
        drop_unknown(entry, path, {"type", "name", "description", "input_schema", "cache_control"});
        out->tools.push_back(std::move(tool));
    }
    return true;
}

bool decode_tool_choice(json_object* choice, canonical::chat_request* out, std::string* error) {
    if (choice == nullptr) return true;
    if (!is_type(choice, json_type_object)) return fail(error, "tool_choice", "must be an object");
    std::string type;
    if (!required_string(choice, "type", "tool_choice", &type, error)) return false;
    canonical::tool_choice parsed;
    using how = canonical::tool_choice::kind;
    if (type == "auto") {
        parsed.how = how::automatic;
    } else if (type == "any") {
        parsed.how = how::required;
    } else if (type == "none") {
        parsed.how = how::none;
    } else if (type == "tool") {
        parsed.how = how::named;
        if (!required_string(choice, "name", "tool_choice", &parsed.name, error)) return false;
    } else {
        return fail(error, "tool_choice.type", "must be \"auto\", \"any\", \"tool\" or \"none\"");
    }
    json_object* serial = member(choice, "disable_parallel_tool_use");
    if (serial != nullptr && !is_type(serial, json_type_boolean))
        return fail(error, "tool_choice.disable_parallel_tool_use", "must be true or false");
    parsed.parallel_calls = !(serial != nullptr && json_object_get_boolean(serial));
    drop_unknown(choice, "tool_choice", {"type", "name", "disable_parallel_tool_use"});
    out->choice = std::move(parsed);
    return true;
}

bool decode_thinking(json_object* thinking, canonical::chat_request* out, std::string* error) {
    if (thinking == nullptr) return true;
    if (!is_type(thinking, json_type_object)) return fail(error, "thinking", "must be an object");
    std::string type;
    if (!required_string(thinking, "type", "thinking", &type, error)) return false;
    canonical::reasoning_request reasoning;
    if (type == "enabled") {
        json_object* budget = member(thinking, "budget_tokens");
        if (!is_type(budget, json_type_int) || json_object_get_int64(budget) < 1)
            return fail(error, "thinking.budget_tokens", "must be a positive integer");
        reasoning.budget_tokens = json_object_get_int64(budget);
        drop_unknown(thinking, "thinking", {"type", "budget_tokens"});
    } else if (type == "disabled") {
        reasoning.enabled = false;
        drop_unknown(thinking, "thinking", {"type"});
    } else {
        dropped("thinking.type=" + type);
        return true;
    }
    out->opts.reasoning = std::move(reasoning);
    return true;
}

bool decode_number(json_object* request, const char* name, std::optional<double>* out, std::string* error) {
    json_object* value = member(request, name);
    if (value == nullptr) return true;
    if (!is_type(value, json_type_double) && !is_type(value, json_type_int)) return fail(error, name, "must be a number");
    *out = json_object_get_double(value);
    return true;
}

bool decode_count(json_object* request, const char* name, int64_t least, std::optional<int64_t>* out,
                  std::string* error) {
    json_object* value = member(request, name);
    if (value == nullptr) return true;
    if (!is_type(value, json_type_int) || json_object_get_int64(value) < least)
        return fail(error, name, least > 0 ? "must be a positive integer" : "must be an integer of at least 0");
    *out = json_object_get_int64(value);
    return true;
}

bool decode_options(json_object* request, canonical::chat_request* out, std::string* error) {
    canonical::options& opts = out->opts;
    if (!decode_count(request, "max_tokens", 1, &opts.max_tokens, error)) return false;
    if (!decode_number(request, "temperature", &opts.temperature, error)) return false;
    if (!decode_number(request, "top_p", &opts.top_p, error)) return false;
    if (!decode_count(request, "top_k", 0, &opts.top_k, error)) return false;
    if (json_object* stop = member(request, "stop_sequences")) {
        if (!is_type(stop, json_type_array)) return fail(error, "stop_sequences", "must be an array of strings");
        const size_t count = json_object_array_length(stop);
        for (size_t i = 0; i < count; ++i) {
            json_object* text = json_object_array_get_idx(stop, i);
            if (!is_type(text, json_type_string)) return fail(error, at("stop_sequences", i), "must be a string");
            opts.stop.emplace_back(string_view_of(text));
        }
    }
    if (json_object* metadata = member(request, "metadata")) {
        if (!is_type(metadata, json_type_object)) return fail(error, "metadata", "must be an object");
        if (!optional_string(metadata, "user_id", "metadata", &opts.user, error)) return false;
        drop_unknown(metadata, "metadata", {"user_id"});
    }
    if (json_object* stream = member(request, "stream")) {
        if (!is_type(stream, json_type_boolean)) return fail(error, "stream", "must be true or false");
        out->stream = json_object_get_boolean(stream);
    }
    return decode_thinking(member(request, "thinking"), out, error);
}

}  // namespace

bool decode_request(std::string_view json, canonical::chat_request* out, std::string* error) {
    JsonPtr parsed(parse_json_bytes(json.data(), json.size()));
    json_object* request = parsed.get();
    if (!is_type(request, json_type_object)) {
        *error = "The request body is not a JSON object";
        return false;
    }
    *out = canonical::chat_request{};
    if (!optional_string(request, "model", "", &out->model, error)) return false;
    if (!decode_system(member(request, "system"), out, error)) return false;
    if (!decode_messages(member(request, "messages"), out, error)) return false;
    if (!decode_tools(member(request, "tools"), out, error)) return false;
    if (!decode_tool_choice(member(request, "tool_choice"), out, error)) return false;
    if (!decode_options(request, out, error)) return false;
    // The daemon's own members are read where the request is routed.
    drop_unknown(request, "",
                 {"model", "system", "messages", "tools", "tool_choice", "max_tokens", "temperature", "top_p", "top_k",
                  "stop_sequences", "metadata", "stream", "thinking", "provider", "token", "reply", "format",
                  "wait_notice"});
    return true;
}

}  // namespace dialect::anthropic
