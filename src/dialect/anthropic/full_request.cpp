// The Anthropic Messages body for a full-mode chat: system messages become
// the top-level "system" text, tools and tool choice take Anthropic's shapes,
// assistant tool calls become tool_use blocks and tool messages tool_result
// blocks, image parts become image blocks. Members Anthropic does not take
// are left out.
#include "dialect/anthropic/full_request.h"

#include "base/json_build.h"
#include "base/json_parse.h"

#include <string>
#include <string_view>

using namespace json_build;

namespace dialect::anthropic {

namespace {

constexpr int k_default_max_tokens = 4096;

bool is_system_role(std::string_view role) { return role == "system" || role == "developer"; }

// The text of a system message: a string, or its text parts in order.
std::string text_of_content(json_object* content) {
    if (json_object_is_type(content, json_type_string)) return std::string(string_view_of(content));
    std::string text;
    size_t n = json_object_is_type(content, json_type_array) ? json_object_array_length(content) : 0;
    for (size_t i = 0; i < n; ++i)
        if (auto part = string_member(json_object_array_get_idx(content, i), "text")) text.append(*part);
    return text;
}

json_object* text_block(std::string_view text) {
    ptr block(allocated(json_object_new_object()));
    add(block.get(), "type", new_string("text"));
    add(block.get(), "text", new_string(text));
    return block.release();
}

// "data:<media type>[;...];base64,<data>" as a base64 source; any other URL
// as a url source; null for a data URL that is not base64.
json_object* image_source(std::string_view url) {
    ptr source(allocated(json_object_new_object()));
    if (url.substr(0, 5) != "data:") {
        add(source.get(), "type", new_string("url"));
        add(source.get(), "url", new_string(url));
        return source.release();
    }
    const size_t comma = url.find(',');
    if (comma == std::string_view::npos) return nullptr;
    const std::string_view header = url.substr(5, comma - 5);
    if (header.size() < 7 || header.substr(header.size() - 7) != ";base64") return nullptr;
    add(source.get(), "type", new_string("base64"));
    add(source.get(), "media_type", new_string(header.substr(0, header.find(';'))));
    add(source.get(), "data", new_string(url.substr(comma + 1)));
    return source.release();
}

// An image_url part ({"url": ...} or the URL alone) as an image block, or null.
json_object* image_block(json_object* part) {
    json_object* image = member(part, "image_url");
    std::optional<std::string_view> url = json_object_is_type(image, json_type_string)
                                              ? std::optional<std::string_view>(string_view_of(image))
                                              : string_member(image, "url");
    if (!url) return nullptr;
    json_object* source = image_source(*url);
    if (source == nullptr) return nullptr;
    ptr block(allocated(json_object_new_object()));
    add(block.get(), "type", new_string("image"));
    add(block.get(), "source", source);
    return block.release();
}

// Text and image parts as Anthropic content blocks; other parts are dropped.
json_object* content_blocks(json_object* parts) {
    ptr blocks(allocated(json_object_new_array()));
    size_t n = json_object_array_length(parts);
    for (size_t i = 0; i < n; ++i) {
        json_object* part = json_object_array_get_idx(parts, i);
        const std::string_view type = string_member(part, "type").value_or("");
        if (type == "text") {
            if (auto text = string_member(part, "text")) append(blocks.get(), text_block(*text));
        } else if (type == "image_url") {
            if (json_object* block = image_block(part)) append(blocks.get(), block);
        }
    }
    return blocks.release();
}

// A message's content as Anthropic takes it: a string stays a string, parts
// become blocks; null when there is none (no parts Anthropic takes either).
json_object* content_of(json_object* content) {
    if (json_object_is_type(content, json_type_string)) return json_object_get(content);
    if (!json_object_is_type(content, json_type_array)) return nullptr;
    ptr blocks(content_blocks(content));
    return json_object_array_length(blocks.get()) > 0 ? blocks.release() : nullptr;
}

// The arguments text parsed into the tool_use input; Anthropic takes only an object.
json_object* tool_input(json_object* arguments) {
    if (json_object_is_type(arguments, json_type_object)) return json_object_get(arguments);
    if (json_object_is_type(arguments, json_type_string)) {
        std::string_view text = string_view_of(arguments);
        json_object* parsed = parse_json_bytes(text.data(), text.size());
        if (json_object_is_type(parsed, json_type_object)) return parsed;
        json_object_put(parsed);
    }
    return allocated(json_object_new_object());
}

json_object* tool_use_block(json_object* call) {
    json_object* function = typed_member(call, "function", json_type_object);
    ptr block(allocated(json_object_new_object()));
    add(block.get(), "type", new_string("tool_use"));
    add(block.get(), "id", new_string(string_member(call, "id").value_or("")));
    add(block.get(), "name", new_string(string_member(function, "name").value_or("")));
    add(block.get(), "input", tool_input(member(function, "arguments")));
    return block.release();
}

// The assistant's text first, then one tool_use block per call.
json_object* assistant_content(json_object* message, json_object* calls) {
    json_object* content = member(message, "content");
    if (calls == nullptr) return content_of(content);
    ptr blocks(allocated(json_object_new_array()));
    if (json_object_is_type(content, json_type_array)) {
        ptr parts(content_blocks(content));
        size_t n = json_object_array_length(parts.get());
        for (size_t i = 0; i < n; ++i) append(blocks.get(), json_object_get(json_object_array_get_idx(parts.get(), i)));
    } else if (json_object_is_type(content, json_type_string) && json_object_get_string_len(content) > 0) {
        append(blocks.get(), text_block(string_view_of(content)));
    }
    size_t n = json_object_array_length(calls);
    for (size_t i = 0; i < n; ++i) {
        json_object* call = json_object_array_get_idx(calls, i);
        if (json_object_is_type(call, json_type_object)) append(blocks.get(), tool_use_block(call));
    }
    return blocks.release();
}

json_object* tool_result_block(json_object* message) {
    ptr block(allocated(json_object_new_object()));
    add(block.get(), "type", new_string("tool_result"));
    add(block.get(), "tool_use_id", new_string(string_member(message, "tool_call_id").value_or("")));
    if (json_object* content = content_of(member(message, "content"))) add(block.get(), "content", content);
    return block.release();
}

json_object* message_object(const char* role, json_object* content) {
    ptr message(allocated(json_object_new_object()));
    add(message.get(), "role", new_string(role));
    add(message.get(), "content", content);
    return message.release();
}

// The conversation without its system messages, which go to `system`.
json_object* anthropic_messages(json_object* messages, std::string* system) {
    ptr out(allocated(json_object_new_array()));
    size_t n = json_object_is_type(messages, json_type_array) ? json_object_array_length(messages) : 0;
    json_object* results = nullptr;  // the blocks of the user message that holds the latest tool results
    for (size_t i = 0; i < n; ++i) {
        json_object* message = json_object_array_get_idx(messages, i);
        const std::string_view role = string_member(message, "role").value_or("");
        if (role == "tool") {
            if (results == nullptr) {
                ptr blocks(allocated(json_object_new_array()));
                results = blocks.get();
                append(out.get(), message_object("user", blocks.release()));
            }
            append(results, tool_result_block(message));
            continue;
        }
        results = nullptr;
        if (is_system_role(role)) {
            std::string text = text_of_content(member(message, "content"));
            if (text.empty()) continue;
            if (!system->empty()) system->append("\n\n");
            system->append(text);
        } else if (role == "user") {
            if (json_object* content = content_of(member(message, "content")))
                append(out.get(), message_object("user", content));
        } else if (role == "assistant") {
            json_object* calls = typed_member(message, "tool_calls", json_type_array);
            if (calls != nullptr && json_object_array_length(calls) == 0) calls = nullptr;
            if (json_object* content = assistant_content(message, calls))
                append(out.get(), message_object("assistant", content));
        }
    }
    return out.release();
}

json_object* anthropic_tools(json_object* tools) {
    ptr out(allocated(json_object_new_array()));
    size_t n = json_object_array_length(tools);
    for (size_t i = 0; i < n; ++i) {
        json_object* tool = json_object_array_get_idx(tools, i);
        json_object* function = typed_member(tool, "function", json_type_object);
        auto type = string_member(tool, "type");
        if (function == nullptr || (type && *type != "function")) continue;
        ptr entry(allocated(json_object_new_object()));
        add(entry.get(), "name", new_string(string_member(function, "name").value_or("")));
        if (auto description = string_member(function, "description"))
            add(entry.get(), "description", new_string(*description));
        json_object* parameters = typed_member(function, "parameters", json_type_object);
        if (parameters != nullptr) {
            add_shared(entry.get(), "input_schema", parameters);
        } else {
            ptr schema(allocated(json_object_new_object()));
            add(schema.get(), "type", new_string("object"));
            add(entry.get(), "input_schema", schema.release());
        }
        append(out.get(), entry.release());
    }
    return out.release();
}

// auto, required (any), none, or one named function (tool); null for anything else.
json_object* anthropic_tool_choice(json_object* choice) {
    ptr out(allocated(json_object_new_object()));
    if (json_object_is_type(choice, json_type_string)) {
        const std::string_view mode = string_view_of(choice);
        const char* type = mode == "auto" ? "auto" : mode == "required" ? "any" : mode == "none" ? "none" : nullptr;
        if (type == nullptr) return nullptr;
        add(out.get(), "type", new_string(type));
        return out.release();
    }
    auto name = string_member(typed_member(choice, "function", json_type_object), "name");
    if (!name) return nullptr;
    add(out.get(), "type", new_string("tool"));
    add(out.get(), "name", new_string(*name));
    return out.release();
}

// "stop" as a list of strings: one string, or the strings of an array.
json_object* stop_sequences(json_object* stop) {
    ptr out(allocated(json_object_new_array()));
    if (json_object_is_type(stop, json_type_string)) {
        append(out.get(), json_object_get(stop));
    } else if (json_object_is_type(stop, json_type_array)) {
        size_t n = json_object_array_length(stop);
        for (size_t i = 0; i < n; ++i) {
            json_object* sequence = json_object_array_get_idx(stop, i);
            if (json_object_is_type(sequence, json_type_string)) append(out.get(), json_object_get(sequence));
        }
    }
    if (json_object_array_length(out.get()) == 0) return nullptr;
    return out.release();
}

bool asks_stream(json_object* request) {
    json_object* stream = typed_member(request, "stream", json_type_boolean);
    return stream != nullptr && json_object_get_boolean(stream);
}

bool is_number(json_object* value) {
    return json_object_is_type(value, json_type_int) || json_object_is_type(value, json_type_double);
}

}  // namespace

json_object* full_request_body(json_object* request, const char* model) {
    ptr body(allocated(json_object_new_object()));
    add(body.get(), "model", new_string(model));

    json_object* max_tokens = typed_member(request, "max_completion_tokens", json_type_int);
    if (max_tokens == nullptr) max_tokens = typed_member(request, "max_tokens", json_type_int);
    add(body.get(), "max_tokens",
        max_tokens ? json_object_get(max_tokens) : json_object_new_int(k_default_max_tokens));

    std::string system;
    ptr messages(anthropic_messages(member(request, "messages"), &system));
    if (!system.empty()) add(body.get(), "system", new_string(system));
    add(body.get(), "messages", messages.release());

    if (json_object* tools = typed_member(request, "tools", json_type_array)) {
        ptr converted(anthropic_tools(tools));
        if (json_object_array_length(converted.get()) > 0) add(body.get(), "tools", converted.release());
    }
    if (json_object* choice = anthropic_tool_choice(member(request, "tool_choice")))
        add(body.get(), "tool_choice", choice);
    if (json_object* stops = stop_sequences(member(request, "stop"))) add(body.get(), "stop_sequences", stops);
    for (const char* name : {"temperature", "top_p"}) {
        json_object* value = member(request, name);
        if (is_number(value)) add_shared(body.get(), name, value);
    }
    if (asks_stream(request)) add(body.get(), "stream", json_object_new_boolean(1));
    return body.release();
}

}  // namespace dialect::anthropic
