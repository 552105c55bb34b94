#include "dialect/openai_chat/request_decode.h"

#include "base/daemon_state.h"
#include "base/json_build.h"
#include "base/json_parse.h"

#include <cstdio>
#include <string>

using namespace json_build;

namespace dialect::openai_chat {
namespace {

// A name can hold a client's bytes (a part's type): the line shows them as
// printable ASCII, so that it stays one line.
void note_dropped(std::string name) {
    if (!debug_mode) return;
    for (char& c : name)
        if (c < 0x20 || c > 0x7e) c = '?';
    fprintf(stderr, "[DEBUG] openai request: dropped \"%s\"\n", name.c_str());
}

// The place of a message or part in the request, for error and debug texts.
std::string at(const char* list, size_t i) { return std::string(list) + "[" + std::to_string(i) + "]"; }

bool is_number(json_object* value) {
    return json_object_is_type(value, json_type_int) || json_object_is_type(value, json_type_double);
}

bool fail(std::string* error, std::string text) {
    *error = std::move(text);
    return false;
}

canonical::part text_part(std::string_view text) {
    canonical::part part;
    part.kind = canonical::part_kind::text;
    part.text.assign(text);
    return part;
}

// "data:<media type>[;...];base64,<data>" becomes media_type and data, any
// other URL stays a URL; false for a data URL that is not base64.
bool read_image_url(std::string_view url, canonical::part* part) {
    part->kind = canonical::part_kind::image;
    if (url.substr(0, 5) != "data:") {
        part->url.assign(url);
        return true;
    }
    const size_t comma = url.find(',');
    if (comma == std::string_view::npos) return false;
    const std::string_view header = url.substr(5, comma - 5);
    if (header.size() < 7 || header.substr(header.size() - 7) != ";base64") return false;
    part->media_type.assign(header.substr(0, header.find(';')));
    part->data.assign(url.substr(comma + 1));
    return true;
}

// OpenRouter's prompt-caching mark on a text part, in Anthropic's shape:
// "cache_control": {"type": "ephemeral", "ttl": "1h"}.
void read_cache_mark(json_object* item, const std::string& where, canonical::part* part) {
    json_object* mark = member(item, "cache_control");
    if (mark == nullptr) return;
    if (string_member(mark, "type") != "ephemeral") {
        note_dropped(where + ".cache_control");
        return;
    }
    part->cache = canonical::cache_mark{std::string(string_member(mark, "ttl").value_or(""))};
}

// What each role's content may hold.
enum class content_use : unsigned char {
    text_only,  // system, developer, tool: text parts; others dropped
    user,       // text and images
    assistant,  // text (and refusals, as text)
};

// A message's content, a string or an array of parts, as canonical parts.
bool read_content(json_object* content, content_use use, const std::string& where, std::vector<canonical::part>* parts,
                  std::string* error) {
    if (json_object_is_type(content, json_type_string)) {
        parts->push_back(text_part(string_view_of(content)));
        return true;
    }
    if (!json_object_is_type(content, json_type_array))
        return fail(error, where + ".content must be a string or an array of content parts");
    const size_t n = json_object_array_length(content);
    for (size_t i = 0; i < n; ++i) {
        json_object* item = json_object_array_get_idx(content, i);
        const std::string here = where + "." + at("content", i);
        auto type = string_member(item, "type");
        if (!type) return fail(error, here + " has no \"type\"");
        if (*type == "text" || (*type == "refusal" && use == content_use::assistant)) {
            auto text = string_member(item, *type == "text" ? "text" : "refusal");
            if (!text) return fail(error, here + " has no \"" + std::string(*type) + "\" text");
            parts->push_back(text_part(*text));
            read_cache_mark(item, here, &parts->back());
        } else if (*type == "image_url" && use == content_use::user) {
            json_object* image = member(item, "image_url");
            auto url = json_object_is_type(image, json_type_string)
                           ? std::optional<std::string_view>(string_view_of(image))
                           : string_member(image, "url");
            if (!url) return fail(error, here + ".image_url has no \"url\"");
            canonical::part part;
            if (!read_image_url(*url, &part)) return fail(error, here + ".image_url is a data URL that is not base64");
            if (string_member(image, "detail")) note_dropped(here + ".image_url.detail");
            parts->push_back(std::move(part));
        } else {
            note_dropped(here + " (" + std::string(*type) + ")");
        }
    }
    return true;
}

// The arguments as JSON text: a string as the model wrote it, an object written out.
std::string arguments_text(json_object* arguments) {
    if (arguments == nullptr) return "{}";
    if (json_object_is_type(arguments, json_type_string)) return std::string(string_view_of(arguments));
    return text_of(arguments);
}

bool read_tool_calls(json_object* calls, const std::string& where, std::vector<canonical::part>* parts,
                     std::string* error) {
    if (!json_object_is_type(calls, json_type_array)) return fail(error, where + ".tool_calls must be an array");
    const size_t n = json_object_array_length(calls);
    for (size_t i = 0; i < n; ++i) {
        json_object* call = json_object_array_get_idx(calls, i);
        const std::string here = where + "." + at("tool_calls", i);
        if (!json_object_is_type(call, json_type_object)) return fail(error, here + " must be an object");
        auto type = string_member(call, "type");
        if (type && *type != "function") {
            note_dropped(here + " (" + std::string(*type) + ")");
            continue;
        }
        json_object* function = typed_member(call, "function", json_type_object);
        auto name = string_member(function, "name");
        if (!name) return fail(error, here + " has no function name");
        canonical::part part;
        part.kind = canonical::part_kind::tool_call;
        part.id.assign(string_member(call, "id").value_or(""));
        part.name.assign(*name);
        part.arguments = arguments_text(member(function, "arguments"));
        parts->push_back(std::move(part));
    }
    return true;
}

bool read_assistant(json_object* message, const std::string& where, canonical::message* turn, std::string* error) {
    // Reasoning first: the model thought before it wrote. OpenRouter names it "reasoning".
    for (const char* name : {"reasoning_content", "reasoning"}) {
        auto reasoning = string_member(message, name);
        if (!reasoning) continue;
        canonical::part part;
        part.kind = canonical::part_kind::reasoning;
        part.text.assign(*reasoning);
        turn->parts.push_back(std::move(part));
        break;
    }
    // An empty text beside tool calls is no part: some providers refuse empty text.
    json_object* content = member(message, "content");
    const bool empty = json_object_is_type(content, json_type_string) && json_object_get_string_len(content) == 0;
    if (content != nullptr && !empty && !read_content(content, content_use::assistant, where, &turn->parts, error))
        return false;
    json_object* calls = member(message, "tool_calls");
    if (calls != nullptr && !read_tool_calls(calls, where, &turn->parts, error)) return false;
    return true;
}

bool read_tool_result(json_object* message, const std::string& where, canonical::part* result, std::string* error) {
    auto id = string_member(message, "tool_call_id");
    if (!id) return fail(error, where + " (a tool message) has no \"tool_call_id\"");
    result->kind = canonical::part_kind::tool_result;
    result->id.assign(*id);
    json_object* content = member(message, "content");
    if (content == nullptr) return true;
    return read_content(content, content_use::text_only, where, &result->content, error);
}

bool read_messages(json_object* messages, canonical::chat_request* out, std::string* error) {
    if (!json_object_is_type(messages, json_type_array)) return fail(error, "\"messages\" must be an array");
    const size_t n = json_object_array_length(messages);
    bool last_was_tool = false;  // consecutive tool messages answer one turn's calls together
    for (size_t i = 0; i < n; ++i) {
        json_object* message = json_object_array_get_idx(messages, i);
        const std::string where = at("messages", i);
        if (!json_object_is_type(message, json_type_object)) return fail(error, where + " must be an object");
        auto role = string_member(message, "role");
        if (!role) return fail(error, where + " has no \"role\"");
        json_object* content = member(message, "content");
        if (string_member(message, "name")) note_dropped(where + ".name");

        if (*role == "tool") {
            canonical::part result;
            if (!read_tool_result(message, where, &result, error)) return false;
            if (!last_was_tool) out->messages.push_back({canonical::role::user, {}});
            out->messages.back().parts.push_back(std::move(result));
            last_was_tool = true;
            continue;
        }
        last_was_tool = false;
        if (*role == "system" || *role == "developer") {
            if (content == nullptr) return fail(error, where + " has no \"content\"");
            if (!read_content(content, content_use::text_only, where, &out->system, error)) return false;
        } else if (*role == "user") {
            if (content == nullptr) return fail(error, where + " has no \"content\"");
            canonical::message turn{canonical::role::user, {}};
            if (!read_content(content, content_use::user, where, &turn.parts, error)) return false;
            out->messages.push_back(std::move(turn));
        } else if (*role == "assistant") {
            canonical::message turn{canonical::role::assistant, {}};
            if (!read_assistant(message, where, &turn, error)) return false;
            if (member(message, "function_call")) note_dropped(where + ".function_call");
            if (member(message, "audio")) note_dropped(where + ".audio");
            out->messages.push_back(std::move(turn));
        } else if (*role == "function") {
            note_dropped(where + " (a function message)");
        } else {
            return fail(error, where + " has an unknown role \"" + std::string(*role) + "\"");
        }
    }
    return true;
}

bool read_tools(json_object* tools, canonical::chat_request* out, std::string* error) {
    if (!json_object_is_type(tools, json_type_array)) return fail(error, "\"tools\" must be an array");
    const size_t n = json_object_array_length(tools);
    for (size_t i = 0; i < n; ++i) {
        json_object* entry = json_object_array_get_idx(tools, i);
        const std::string where = at("tools", i);
        if (!json_object_is_type(entry, json_type_object)) return fail(error, where + " must be an object");
        auto type = string_member(entry, "type");
        if (type && *type != "function") {
            note_dropped(where + " (" + std::string(*type) + ")");
            continue;
        }
        json_object* function = typed_member(entry, "function", json_type_object);
        auto name = string_member(function, "name");
        if (!name) return fail(error, where + " has no function name");
        canonical::tool tool;
        tool.name.assign(*name);
        tool.description.assign(string_member(function, "description").value_or(""));
        json_object* parameters = member(function, "parameters");
        if (parameters != nullptr && !json_object_is_type(parameters, json_type_object))
            return fail(error, where + ".function.parameters must be an object");
        tool.parameters = parameters != nullptr ? text_of(parameters) : "{}";
        if (member(function, "strict")) note_dropped(where + ".function.strict");
        out->tools.push_back(std::move(tool));
    }
    return true;
}

bool read_tool_choice(json_object* choice, canonical::tool_choice* out, std::string* error) {
    using kind = canonical::tool_choice::kind;
    static constexpr struct {
        std::string_view word;
        kind how;
    } k_modes[] = {{"auto", kind::automatic}, {"none", kind::none}, {"required", kind::required}};
    const char* refusal = "\"tool_choice\" must be \"auto\", \"none\", \"required\" or a function";
    if (json_object_is_type(choice, json_type_string)) {
        for (const auto& mode : k_modes) {
            if (mode.word != string_view_of(choice)) continue;
            out->how = mode.how;
            return true;
        }
        return fail(error, refusal);
    }
    auto type = string_member(choice, "type");
    auto name = string_member(typed_member(choice, "function", json_type_object), "name");
    if (type != "function" || !name) return fail(error, refusal);
    out->how = kind::named;
    out->name.assign(*name);
    return true;
}

bool read_count(json_object* value, const char* name, std::optional<int64_t>* out, std::string* error) {
    if (!json_object_is_type(value, json_type_int) || json_object_get_int64(value) < 0)
        return fail(error, std::string("\"") + name + "\" must be a whole number of at least 0");
    *out = json_object_get_int64(value);
    return true;
}

bool read_fraction(json_object* value, const char* name, std::optional<double>* out, std::string* error) {
    if (!is_number(value)) return fail(error, std::string("\"") + name + "\" must be a number");
    *out = json_object_get_double(value);
    return true;
}

bool read_stop(json_object* stop, std::vector<std::string>* out, std::string* error) {
    if (json_object_is_type(stop, json_type_string)) {
        out->emplace_back(string_view_of(stop));
        return true;
    }
    const char* message = "\"stop\" must be a string or an array of strings";
    if (!json_object_is_type(stop, json_type_array)) return fail(error, message);
    const size_t n = json_object_array_length(stop);
    for (size_t i = 0; i < n; ++i) {
        json_object* sequence = json_object_array_get_idx(stop, i);
        if (!json_object_is_type(sequence, json_type_string)) return fail(error, message);
        out->emplace_back(string_view_of(sequence));
    }
    return true;
}

bool read_response_format(json_object* format, std::string* out, std::string* error) {
    auto type = string_member(format, "type");
    if (!type) return fail(error, "\"response_format\" must be an object with a \"type\"");
    if (*type != "text") *out = text_of(format);
    return true;
}

// OpenRouter's "reasoning": {"effort": "high"} or {"max_tokens": 2000}, or
// {"enabled": false}; merged with reasoning_effort when both are given.
bool read_reasoning(json_object* value, std::optional<canonical::reasoning_request>* out, std::string* error) {
    if (!json_object_is_type(value, json_type_object)) return fail(error, "\"reasoning\" must be an object");
    canonical::reasoning_request& reasoning = *out ? **out : out->emplace();
    json_object_object_foreach(value, key, setting) {
        const std::string_view name = key;
        if (name == "effort") {
            if (!json_object_is_type(setting, json_type_string))
                return fail(error, "\"reasoning.effort\" must be a string");
            reasoning.effort.assign(string_view_of(setting));
        } else if (name == "max_tokens") {
            if (!read_count(setting, "reasoning.max_tokens", &reasoning.budget_tokens, error)) return false;
        } else if (name == "enabled") {
            if (!json_object_is_type(setting, json_type_boolean))
                return fail(error, "\"reasoning.enabled\" must be true or false");
            reasoning.enabled = json_object_get_boolean(setting);
        } else {
            note_dropped(std::string("reasoning.") + key);
        }
    }
    return true;
}

// Members read by the request's own top-level pass below, or skipped as the daemon's.
bool is_daemon_member(std::string_view name) {
    return name == "provider" || name == "token" || name == "reply" || name == "format" || name == "wait_notice";
}

bool read_request(json_object* request, canonical::chat_request* out, client_wishes* wishes, std::string* error) {
    if (!json_object_is_type(request, json_type_object)) return fail(error, "The request must be a JSON object");
    json_object* messages = member(request, "messages");
    if (messages == nullptr) return fail(error, "The request has no \"messages\"");
    if (!read_messages(messages, out, error)) return false;

    std::optional<bool> parallel;
    json_object* max_completion = member(request, "max_completion_tokens");
    json_object_object_foreach(request, key, value) {
        const std::string_view name = key;
        if (name == "messages" || is_daemon_member(name) || value == nullptr) continue;
        if (name == "model") {
            if (!json_object_is_type(value, json_type_string)) return fail(error, "\"model\" must be a string");
            out->model.assign(string_view_of(value));
        } else if (name == "tools") {
            if (!read_tools(value, out, error)) return false;
        } else if (name == "tool_choice") {
            canonical::tool_choice choice;
            if (!read_tool_choice(value, &choice, error)) return false;
            out->choice = std::move(choice);
        } else if (name == "parallel_tool_calls") {
            if (!json_object_is_type(value, json_type_boolean))
                return fail(error, "\"parallel_tool_calls\" must be true or false");
            parallel = json_object_get_boolean(value);
        } else if (name == "max_completion_tokens") {
            if (!read_count(value, key, &out->opts.max_tokens, error)) return false;
        } else if (name == "max_tokens") {
            // The older name; the newer wins when both are given.
            std::optional<int64_t> limit;
            if (!read_count(value, key, &limit, error)) return false;
            if (max_completion == nullptr) out->opts.max_tokens = limit;
        } else if (name == "stop") {
            if (!read_stop(value, &out->opts.stop, error)) return false;
        } else if (name == "temperature") {
            if (!read_fraction(value, key, &out->opts.temperature, error)) return false;
        } else if (name == "top_p") {
            if (!read_fraction(value, key, &out->opts.top_p, error)) return false;
        } else if (name == "top_k") {
            if (!read_count(value, key, &out->opts.top_k, error)) return false;
        } else if (name == "seed") {
            if (!json_object_is_type(value, json_type_int)) return fail(error, "\"seed\" must be a whole number");
            out->opts.seed = json_object_get_int64(value);
        } else if (name == "response_format") {
            if (!read_response_format(value, &out->opts.response_format, error)) return false;
        } else if (name == "user") {
            if (!json_object_is_type(value, json_type_string)) return fail(error, "\"user\" must be a string");
            out->opts.user.assign(string_view_of(value));
        } else if (name == "reasoning_effort") {
            if (!json_object_is_type(value, json_type_string))
                return fail(error, "\"reasoning_effort\" must be a string");
            canonical::reasoning_request& reasoning =
                out->opts.reasoning ? *out->opts.reasoning : out->opts.reasoning.emplace();
            reasoning.effort.assign(string_view_of(value));
            if (reasoning.effort == "none") reasoning = {"", std::nullopt, false};
        } else if (name == "reasoning") {
            if (!read_reasoning(value, &out->opts.reasoning, error)) return false;
        } else if (name == "stream") {
            if (!json_object_is_type(value, json_type_boolean)) return fail(error, "\"stream\" must be true or false");
            out->stream = json_object_get_boolean(value);
        } else if (name == "stream_options") {
            json_object* usage = typed_member(value, "include_usage", json_type_boolean);
            if (wishes != nullptr && usage != nullptr) wishes->include_usage = json_object_get_boolean(usage);
        } else if (name == "n") {
            // More than one choice has no counterpart in any other format.
            if (!json_object_is_type(value, json_type_int) || json_object_get_int64(value) != 1)
                return fail(error, "\"n\" other than 1 is not supported");
        } else {
            note_dropped(key);
        }
    }
    if (parallel) {
        if (!out->choice) out->choice.emplace();
        out->choice->parallel_calls = *parallel;
    }
    return true;
}

}  // namespace

bool decode_request(std::string_view json, canonical::chat_request* out, std::string* error, client_wishes* wishes) {
    *out = canonical::chat_request();
    if (wishes != nullptr) *wishes = client_wishes();
    JsonPtr request(parse_json_bytes(json.data(), json.size()));
    if (request == nullptr)
        return fail(error, std::string("The request is not valid JSON: ") + last_json_parse_error());
    return read_request(request.get(), out, wishes, error);
}

bool decode_request(std::string_view json, canonical::chat_request* out, std::string* error) {
    return decode_request(json, out, error, nullptr);
}

}  // namespace dialect::openai_chat
