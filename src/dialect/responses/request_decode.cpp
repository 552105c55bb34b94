#include "dialect/responses/request_decode.h"

#include "base/daemon_state.h"
#include "base/json_build.h"
#include "base/json_parse.h"

#include <cstdio>
#include <cstring>

using namespace json_build;

namespace dialect::responses {
namespace {

void note_dropped(const char* name) {
    if (debug_mode) fprintf(stderr, "[DEBUG] responses request: dropped \"%s\"\n", name);
}

void note_dropped(std::string_view what, std::string_view name) {
    if (debug_mode)
        fprintf(stderr, "[DEBUG] responses request: dropped %.*s \"%.*s\"\n", static_cast<int>(what.size()),
                what.data(), static_cast<int>(name.size()), name.data());
}

std::string text_or_json(json_object* value) {
    if (value == nullptr) return std::string();
    if (json_object_is_type(value, json_type_string)) return std::string(string_view_of(value));
    return text_of(value);
}

// "data:<media type>;base64,<data>" into its two halves; false for any other URL.
bool split_data_url(std::string_view url, std::string* media_type, std::string* data) {
    constexpr std::string_view k_prefix = "data:";
    constexpr std::string_view k_base64 = ";base64,";
    if (url.substr(0, k_prefix.size()) != k_prefix) return false;
    size_t mark = url.find(k_base64);
    if (mark == std::string_view::npos) return false;
    media_type->assign(url.substr(k_prefix.size(), mark - k_prefix.size()));
    data->assign(url.substr(mark + k_base64.size()));
    return true;
}

// The "text" members of an array's parts, a blank line between them.
void joined_texts(json_object* parts, std::string* out) {
    size_t n = parts ? json_object_array_length(parts) : 0;
    for (size_t i = 0; i < n; ++i) {
        std::optional<std::string_view> text = string_member(json_object_array_get_idx(parts, i), "text");
        if (!text) continue;
        if (!out->empty()) out->append("\n\n");
        out->append(*text);
    }
}

struct reader {
    canonical::chat_request* out;
    std::string* error;
    std::optional<bool> parallel_calls;

    // Parallel calls are the default: only a "false", or a choice given too, needs a choice.
    void settle_parallel_calls() {
        if (parallel_calls && (!*parallel_calls || out->choice)) choice().parallel_calls = *parallel_calls;
    }

    bool fail(std::string message) {
        *error = std::move(message);
        return false;
    }

    // The turn a part goes to: the last one when it has the same role, else a new one.
    std::vector<canonical::part>& turn(canonical::role who) {
        if (out->messages.empty() || out->messages.back().who != who) out->messages.push_back({who, {}});
        return out->messages.back().parts;
    }

    // input_image and input_file parts (messages and tool outputs); false when the part was dropped.
    bool media_part(std::string_view type, json_object* item, canonical::part* part) {
        if (type == "input_image") {
            part->kind = canonical::part_kind::image;
            std::optional<std::string_view> url = string_member(item, "image_url");
            if (!url) {
                note_dropped("input_image", string_member(item, "file_id") ? "file_id" : "without image_url");
                return false;
            }
            if (!split_data_url(*url, &part->media_type, &part->data)) part->url.assign(*url);
            if (member(item, "detail") != nullptr) note_dropped("input_image.detail");
            return true;
        }
        part->kind = canonical::part_kind::document;
        part->title.assign(string_member(item, "filename").value_or(""));
        if (auto data = string_member(item, "file_data")) {
            if (!split_data_url(*data, &part->media_type, &part->data)) {
                part->media_type = "application/pdf";  // bare base64: what the API accepts for files
                part->data.assign(*data);
            }
            return true;
        }
        if (auto url = string_member(item, "file_url")) {
            part->url.assign(*url);
            return true;
        }
        note_dropped("input_file", string_member(item, "file_id") ? "file_id" : "without file_data");
        return false;
    }

    // A message's content, or a tool output's: a string or an array of parts.
    bool content_parts(json_object* content, std::vector<canonical::part>* parts, const char* where) {
        if (json_object_is_type(content, json_type_string)) {
            parts->push_back({});
            parts->back().text.assign(string_view_of(content));
            return true;
        }
        if (!json_object_is_type(content, json_type_array))
            return fail(std::string("\"") + where + "\" must be a string or an array of content parts");
        size_t n = json_object_array_length(content);
        for (size_t i = 0; i < n; ++i) {
            json_object* item = json_object_array_get_idx(content, i);
            std::optional<std::string_view> type = string_member(item, "type");
            if (!type) return fail(std::string("a content part of \"") + where + "\" has no \"type\"");
            canonical::part part;
            if (*type == "input_text" || *type == "output_text" || *type == "text") {
                std::optional<std::string_view> text = string_member(item, "text");
                if (!text) return fail(std::string("a text part of \"") + where + "\" has no \"text\"");
                part.text.assign(*text);
                if (typed_member(item, "annotations", json_type_array) &&
                    json_object_array_length(member(item, "annotations")) > 0)
                    note_dropped("output_text.annotations");
            } else if (*type == "refusal") {
                part.text.assign(string_member(item, "refusal").value_or(""));
            } else if (*type == "input_image" || *type == "input_file") {
                if (!media_part(*type, item, &part)) continue;
            } else {
                note_dropped("content part", *type);
                continue;
            }
            parts->push_back(std::move(part));
        }
        return true;
    }

    bool message_item(json_object* item) {
        std::optional<std::string_view> role = string_member(item, "role");
        if (!role) return fail("an input message has no \"role\"");
        json_object* content = member(item, "content");
        if (*role == "system" || *role == "developer") return content_parts(content, &out->system, "content");
        canonical::role who;
        if (*role == "user")
            who = canonical::role::user;
        else if (*role == "assistant")
            who = canonical::role::assistant;
        else
            return fail("an input message has the unknown role \"" + std::string(*role) + "\"");
        std::vector<canonical::part> parts;
        if (!content_parts(content, &parts, "content")) return false;
        if (parts.empty()) return true;  // a turn of nothing (all dropped) would be refused further on
        std::vector<canonical::part>& into = turn(who);
        for (canonical::part& part : parts) into.push_back(std::move(part));
        return true;
    }

    bool function_call_item(json_object* item) {
        std::optional<std::string_view> call_id = string_member(item, "call_id");
        std::optional<std::string_view> name = string_member(item, "name");
        if (!call_id || !name) return fail("a function_call item needs \"call_id\" and \"name\"");
        canonical::part part;
        part.kind = canonical::part_kind::tool_call;
        part.id.assign(*call_id);
        part.name.assign(*name);
        json_object* arguments = member(item, "arguments");
        part.arguments = arguments ? text_or_json(arguments) : "{}";
        turn(canonical::role::assistant).push_back(std::move(part));
        return true;
    }

    bool function_call_output_item(json_object* item) {
        std::optional<std::string_view> call_id = string_member(item, "call_id");
        if (!call_id) return fail("a function_call_output item needs \"call_id\"");
        canonical::part part;
        part.kind = canonical::part_kind::tool_result;
        part.id.assign(*call_id);
        json_object* output = member(item, "output");
        if (output == nullptr) return fail("a function_call_output item needs \"output\"");
        if (!content_parts(output, &part.content, "output")) return false;
        turn(canonical::role::user).push_back(std::move(part));
        return true;
    }

    bool reasoning_item(json_object* item) {
        canonical::part part;
        part.kind = canonical::part_kind::reasoning;
        part.id.assign(string_member(item, "id").value_or(""));
        part.signature.assign(string_member(item, "encrypted_content").value_or(""));
        // The summary is what OpenAI shows; open models send their raw reasoning as content instead.
        joined_texts(typed_member(item, "summary", json_type_array), &part.text);
        if (part.text.empty())
            joined_texts(typed_member(item, "content", json_type_array), &part.text);
        else if (typed_member(item, "content", json_type_array) != nullptr)
            note_dropped("reasoning.content");
        turn(canonical::role::assistant).push_back(std::move(part));
        return true;
    }

    bool input_item(json_object* item) {
        if (!json_object_is_type(item, json_type_object)) return fail("every item of \"input\" must be an object");
        std::optional<std::string_view> type = string_member(item, "type");
        if (!type || *type == "message") return message_item(item);
        if (*type == "function_call") return function_call_item(item);
        if (*type == "function_call_output") return function_call_output_item(item);
        if (*type == "reasoning") return reasoning_item(item);
        if (*type == "item_reference")
            return fail("\"item_reference\" input items name stored items, and divavo keeps none: send the items themselves");
        note_dropped("input item", *type);
        return true;
    }

    bool input(json_object* value) {
        if (json_object_is_type(value, json_type_string)) {
            canonical::part part;
            part.text.assign(string_view_of(value));
            turn(canonical::role::user).push_back(std::move(part));
            return true;
        }
        if (!json_object_is_type(value, json_type_array)) return fail("\"input\" must be a string or an array of items");
        size_t n = json_object_array_length(value);
        for (size_t i = 0; i < n; ++i)
            if (!input_item(json_object_array_get_idx(value, i))) return false;
        return true;
    }

    bool tools(json_object* value) {
        if (!json_object_is_type(value, json_type_array)) return fail("\"tools\" must be an array");
        size_t n = json_object_array_length(value);
        for (size_t i = 0; i < n; ++i) {
            json_object* item = json_object_array_get_idx(value, i);
            std::optional<std::string_view> type = string_member(item, "type");
            if (!type) return fail("every tool needs a \"type\"");
            if (*type != "function") {
                note_dropped("tool", *type);
                continue;
            }
            std::optional<std::string_view> name = string_member(item, "name");
            if (!name) return fail("a function tool needs a \"name\"");
            canonical::tool tool;
            tool.name.assign(*name);
            tool.description.assign(string_member(item, "description").value_or(""));
            json_object* parameters = member(item, "parameters");
            tool.parameters = parameters ? text_or_json(parameters) : "{}";
            if (json_object_get_boolean(member(item, "strict"))) note_dropped("tools[].strict");
            out->tools.push_back(std::move(tool));
        }
        return true;
    }

    canonical::tool_choice& choice() {
        if (!out->choice) out->choice.emplace();
        return *out->choice;
    }

    bool tool_choice(json_object* value) {
        using kind = canonical::tool_choice::kind;
        if (json_object_is_type(value, json_type_string)) {
            std::string_view word = string_view_of(value);
            if (word == "auto")
                choice().how = kind::automatic;
            else if (word == "none")
                choice().how = kind::none;
            else if (word == "required")
                choice().how = kind::required;
            else
                return fail("\"tool_choice\" must be \"auto\", \"none\", \"required\" or a function");
            return true;
        }
        std::optional<std::string_view> type = string_member(value, "type");
        if (type == "function") {
            std::optional<std::string_view> name = string_member(value, "name");
            if (!name) return fail("a \"tool_choice\" function needs a \"name\"");
            choice().how = kind::named;
            choice().name.assign(*name);
            return true;
        }
        note_dropped("tool_choice", type.value_or("without type"));
        return true;
    }

    bool reasoning(json_object* value) {
        if (!json_object_is_type(value, json_type_object)) return fail("\"reasoning\" must be an object");
        if (auto effort = string_member(value, "effort")) {
            canonical::reasoning_request wanted;
            if (*effort == "none")
                wanted.enabled = false;
            else
                wanted.effort.assign(*effort);
            out->opts.reasoning = std::move(wanted);
        }
        if (member(value, "summary") != nullptr) note_dropped("reasoning.summary");
        if (member(value, "generate_summary") != nullptr) note_dropped("reasoning.generate_summary");
        return true;
    }

    // text.format into the chat completions' response_format shape.
    bool text(json_object* value) {
        if (!json_object_is_type(value, json_type_object)) return fail("\"text\" must be an object");
        if (member(value, "verbosity") != nullptr) note_dropped("text.verbosity");
        json_object* format = member(value, "format");
        if (format == nullptr) return true;
        std::optional<std::string_view> type = string_member(format, "type");
        if (!type) return fail("\"text.format\" needs a \"type\"");
        if (*type == "text") return true;
        ptr wanted(allocated(json_object_new_object()));
        add(wanted.get(), "type", new_string(*type));
        if (*type == "json_schema") {
            ptr schema(allocated(json_object_new_object()));
            json_object_object_foreach(format, key, member_value) {
                if (strcmp(key, "type") != 0) add_shared(schema.get(), key, member_value);
            }
            add(wanted.get(), "json_schema", schema.release());
        } else if (*type != "json_object") {
            return fail("\"text.format\" type must be \"text\", \"json_schema\" or \"json_object\"");
        }
        out->opts.response_format = text_of(wanted.get());
        return true;
    }

    std::optional<double> number(json_object* value) {
        if (!json_object_is_type(value, json_type_double) && !json_object_is_type(value, json_type_int))
            return std::nullopt;
        return json_object_get_double(value);
    }

    bool member_of_request(const char* key, json_object* value) {
        if (value == nullptr) return true;  // a JSON null means "not given"
        if (strcmp(key, "model") == 0) {
            if (!json_object_is_type(value, json_type_string)) return fail("\"model\" must be a string");
            out->model.assign(string_view_of(value));
        } else if (strcmp(key, "input") == 0) {
            return input(value);
        } else if (strcmp(key, "instructions") == 0) {
            if (!json_object_is_type(value, json_type_string)) return fail("\"instructions\" must be a string");
            canonical::part part;
            part.text.assign(string_view_of(value));
            // Instructions come first whatever the order of the members.
            out->system.insert(out->system.begin(), std::move(part));
        } else if (strcmp(key, "tools") == 0) {
            return tools(value);
        } else if (strcmp(key, "tool_choice") == 0) {
            return tool_choice(value);
        } else if (strcmp(key, "parallel_tool_calls") == 0) {
            parallel_calls = json_object_get_boolean(value);
        } else if (strcmp(key, "max_output_tokens") == 0) {
            if (!json_object_is_type(value, json_type_int) || json_object_get_int64(value) < 1)
                return fail("\"max_output_tokens\" must be a positive integer");
            out->opts.max_tokens = json_object_get_int64(value);
        } else if (strcmp(key, "temperature") == 0 || strcmp(key, "top_p") == 0) {
            std::optional<double> n = number(value);
            if (!n) return fail(std::string("\"") + key + "\" must be a number");
            (strcmp(key, "temperature") == 0 ? out->opts.temperature : out->opts.top_p) = n;
        } else if (strcmp(key, "reasoning") == 0) {
            return reasoning(value);
        } else if (strcmp(key, "text") == 0) {
            return text(value);
        } else if (strcmp(key, "user") == 0) {
            if (!json_object_is_type(value, json_type_string)) return fail("\"user\" must be a string");
            out->opts.user.assign(string_view_of(value));
        } else if (strcmp(key, "stream") == 0) {
            out->stream = json_object_get_boolean(value);
        } else if (strcmp(key, "store") == 0) {
            out->opts.store = json_object_get_boolean(value);
        } else if (strcmp(key, "previous_response_id") == 0 || strcmp(key, "conversation") == 0) {
            return fail(std::string("\"") + key +
                        "\" is not supported: divavo keeps no responses, so every request must send the whole input");
        } else if (strcmp(key, "provider") == 0 || strcmp(key, "token") == 0 || strcmp(key, "reply") == 0 ||
                   strcmp(key, "format") == 0 || strcmp(key, "wait_notice") == 0) {
            // The daemon's own members: routing has read them.
        } else {
            note_dropped(key);
        }
        return true;
    }
};

}  // namespace

bool decode_request(std::string_view json, canonical::chat_request* out, std::string* error) {
    *out = canonical::chat_request{};
    ptr parsed(parse_json_bytes(json.data(), json.size()));
    if (!json_object_is_type(parsed.get(), json_type_object)) {
        *error = "The request body is not a JSON object";
        return false;
    }
    reader r{out, error, std::nullopt};
    if (member(parsed.get(), "input") == nullptr) return r.fail("\"input\" is required");
    json_object_object_foreach(parsed.get(), key, value) {
        if (!r.member_of_request(key, value)) return false;
    }
    r.settle_parallel_calls();
    return true;
}

}  // namespace dialect::responses
