#include "dialect/openai_chat/request_encode.h"

#include "base/daemon_state.h"
#include "base/json_build.h"
#include "base/json_parse.h"
#include "dialect/reasoning_mapping.h"

#include <charconv>
#include <cstdio>

using namespace json_build;

namespace dialect::openai_chat {
namespace {

void note_dropped(const char* name) {
    if (debug_mode) fprintf(stderr, "[DEBUG] openai chat body: dropped \"%s\"\n", name);
}

// The shortest text that reads back as the same double, where json-c would
// write 0.7 as 0.69999999999999996.
json_object* new_double(double value) {
    char text[32];
    auto [end, error] = std::to_chars(text, text + sizeof text - 1, value);
    if (error != std::errc()) return allocated(json_object_new_double(value));
    *end = '\0';
    return allocated(json_object_new_double_s(value, text));
}

// A JSON text the canonical form carries (a schema, a response format) as a
// value; null when it does not parse.
json_object* parsed_value(const std::string& text) { return parse_json_bytes(text.data(), text.size()); }

json_object* text_part(std::string_view text) {
    ptr part(allocated(json_object_new_object()));
    add(part.get(), "type", new_string("text"));
    add(part.get(), "text", new_string(text));
    return part.release();
}

json_object* image_part(const canonical::part& image) {
    std::string url = image.url;
    if (url.empty()) url = "data:" + image.media_type + ";base64," + image.data;
    ptr inner(allocated(json_object_new_object()));
    add(inner.get(), "url", new_string(url));
    ptr part(allocated(json_object_new_object()));
    add(part.get(), "type", new_string("image_url"));
    add(part.get(), "image_url", inner.release());
    return part.release();
}

// A content array of one text part is written as a plain string, the form
// every compatible server reads.
json_object* content_value(ptr parts) {
    if (json_object_array_length(parts.get()) == 1) {
        json_object* only = json_object_array_get_idx(parts.get(), 0);
        if (string_member(only, "type") == "text") return json_object_get(member(only, "text"));
    }
    return parts.release();
}

json_object* message_object(const char* role, json_object* content) {
    ptr obj(allocated(json_object_new_object()));
    add(obj.get(), "role", new_string(role));
    if (content == nullptr)
        add_null(obj.get(), "content");
    else
        add(obj.get(), "content", content);
    return obj.release();
}

json_object* system_message(const std::vector<canonical::part>& system) {
    std::string text;
    for (const canonical::part& part : system) {
        if (part.kind != canonical::part_kind::text) {
            note_dropped("system: a part that is not text");
            continue;
        }
        if (!text.empty()) text.append("\n\n");
        text.append(part.text);
    }
    return message_object("system", new_string(text));
}

// A tool's answer as the "tool" message that follows the assistant's calls.
json_object* tool_message(const canonical::part& result) {
    ptr parts(allocated(json_object_new_array()));
    for (const canonical::part& piece : result.content) {
        if (piece.kind == canonical::part_kind::text)
            append(parts.get(), text_part(piece.text));
        else
            note_dropped("tool_result: a part that is not text");
    }
    if (result.is_error) note_dropped("tool_result: is_error");
    json_object* content = json_object_array_length(parts.get()) == 0 ? new_string("") : content_value(std::move(parts));
    ptr obj(message_object("tool", content));
    add(obj.get(), "tool_call_id", new_string(result.id));
    return obj.release();
}

// A user turn: its tool results become "tool" messages, the rest one user
// message, in the order the parts came.
void add_user_turn(const canonical::message& turn, json_object* messages) {
    ptr parts(allocated(json_object_new_array()));
    auto flush = [&] {
        if (json_object_array_length(parts.get()) > 0)
            append(messages, message_object("user", content_value(std::move(parts))));
        parts.reset(allocated(json_object_new_array()));
    };
    for (const canonical::part& part : turn.parts) {
        switch (part.kind) {
            case canonical::part_kind::text:
                append(parts.get(), text_part(part.text));
                break;
            case canonical::part_kind::image:
                append(parts.get(), image_part(part));
                break;
            case canonical::part_kind::document:
                if (!part.text.empty()) {
                    append(parts.get(), text_part(part.text));
                    } else {
                    note_dropped("document");
                }
                break;
            case canonical::part_kind::tool_result:
                flush();
                append(messages, tool_message(part));
                break;
            case canonical::part_kind::tool_call:
                note_dropped("tool_call in a user turn");
                break;
            case canonical::part_kind::reasoning:
            case canonical::part_kind::redacted_reasoning:
                note_dropped("reasoning in a user turn");
                break;
        }
    }
    flush();
}

json_object* tool_call_object(const canonical::part& call) {
    ptr function(allocated(json_object_new_object()));
    add(function.get(), "name", new_string(call.name));
    add(function.get(), "arguments", new_string(call.arguments.empty() ? std::string_view("{}") : call.arguments));
    ptr obj(allocated(json_object_new_object()));
    add(obj.get(), "id", new_string(call.id));
    add(obj.get(), "type", new_string("function"));
    add(obj.get(), "function", function.release());
    return obj.release();
}

void add_assistant_turn(const canonical::message& turn, json_object* messages) {
    std::string text;
    ptr calls(allocated(json_object_new_array()));
    for (const canonical::part& part : turn.parts) {
        switch (part.kind) {
            case canonical::part_kind::text:
                text.append(part.text);
                break;
            case canonical::part_kind::tool_call:
                append(calls.get(), tool_call_object(part));
                break;
            case canonical::part_kind::reasoning:
            case canonical::part_kind::redacted_reasoning:
                // Servers refuse an earlier turn's thinking sent back.
                note_dropped("reasoning");
                break;
            case canonical::part_kind::image:
                note_dropped("image in an assistant turn");
                break;
            case canonical::part_kind::document:
                note_dropped("document in an assistant turn");
                break;
            case canonical::part_kind::tool_result:
                note_dropped("tool_result in an assistant turn");
                break;
        }
    }
    const bool has_calls = json_object_array_length(calls.get()) > 0;
    // A turn of calls alone has a null content, as OpenAI writes it.
    ptr message(message_object("assistant", text.empty() && has_calls ? nullptr : new_string(text)));
    if (has_calls) add(message.get(), "tool_calls", calls.release());
    append(messages, message.release());
}

json_object* messages_array(const canonical::chat_request& request) {
    ptr messages(allocated(json_object_new_array()));
    if (!request.system.empty()) append(messages.get(), system_message(request.system));
    for (const canonical::message& turn : request.messages) {
        if (turn.who == canonical::role::user)
            add_user_turn(turn, messages.get());
        else
            add_assistant_turn(turn, messages.get());
    }
    return messages.release();
}

json_object* tools_array(const std::vector<canonical::tool>& tools) {
    ptr list(allocated(json_object_new_array()));
    for (const canonical::tool& tool : tools) {
        ptr function(allocated(json_object_new_object()));
        add(function.get(), "name", new_string(tool.name));
        if (!tool.description.empty()) add(function.get(), "description", new_string(tool.description));
        if (json_object* schema = parsed_value(tool.parameters.empty() ? std::string("{}") : tool.parameters))
            add(function.get(), "parameters", schema);
        else
            note_dropped("tools: parameters that are not JSON");
        ptr obj(allocated(json_object_new_object()));
        add(obj.get(), "type", new_string("function"));
        add(obj.get(), "function", function.release());
        append(list.get(), obj.release());
    }
    return list.release();
}

json_object* tool_choice_value(const canonical::tool_choice& choice) {
    switch (choice.how) {
        case canonical::tool_choice::kind::automatic: return new_string("auto");
        case canonical::tool_choice::kind::none: return new_string("none");
        case canonical::tool_choice::kind::required: return new_string("required");
        case canonical::tool_choice::kind::named: break;
    }
    ptr function(allocated(json_object_new_object()));
    add(function.get(), "name", new_string(choice.name));
    ptr obj(allocated(json_object_new_object()));
    add(obj.get(), "type", new_string("function"));
    add(obj.get(), "function", function.release());
    return obj.release();
}

void add_tools(const canonical::chat_request& request, json_object* body) {
    if (request.tools.empty()) {
        // OpenAI refuses a tool choice without tools.
        if (request.choice) note_dropped("tool_choice");
        return;
    }
    add(body, "tools", tools_array(request.tools));
    if (!request.choice) return;
    add(body, "tool_choice", tool_choice_value(*request.choice));
    if (!request.choice->parallel_calls) add(body, "parallel_tool_calls", json_object_new_boolean(0));
}

void add_options(const canonical::options& opts, json_object* body) {
    if (opts.max_tokens) add(body, "max_tokens", json_object_new_int64(*opts.max_tokens));
    if (!opts.stop.empty()) {
        ptr stop(allocated(json_object_new_array()));
        for (const std::string& sequence : opts.stop) append(stop.get(), new_string(sequence));
        add(body, "stop", stop.release());
    }
    if (opts.temperature) add(body, "temperature", new_double(*opts.temperature));
    if (opts.top_p) add(body, "top_p", new_double(*opts.top_p));
    if (opts.top_k) note_dropped("top_k");
    if (opts.seed) add(body, "seed", json_object_new_int64(*opts.seed));
    if (!opts.response_format.empty()) {
        if (json_object* format = parsed_value(opts.response_format))
            add(body, "response_format", format);
        else
            note_dropped("response_format that is not JSON");
    }
    if (!opts.user.empty()) add(body, "user", new_string(opts.user));
    if (opts.reasoning && opts.reasoning->enabled) {
        if (!opts.reasoning->effort.empty())
            add(body, "reasoning_effort", new_string(opts.reasoning->effort));
        else if (opts.reasoning->budget_tokens)
            add(body, "reasoning_effort", new_string(reasoning_effort_for(*opts.reasoning->budget_tokens)));
    } else if (opts.reasoning) {
        // No effort word means "off" on every server; leaving it out gives the model's default.
        note_dropped("reasoning turned off");
    }
}

}  // namespace

std::string encode_request(const canonical::chat_request& request, std::string_view model) {
    ptr body(allocated(json_object_new_object()));
    add(body.get(), "model", new_string(model));
    add(body.get(), "messages", messages_array(request));
    add_tools(request, body.get());
    add_options(request.opts, body.get());
    if (request.stream) {
        add(body.get(), "stream", json_object_new_boolean(1));
        // The last chunk then carries the usage the ledger records.
        ptr stream_options(allocated(json_object_new_object()));
        add(stream_options.get(), "include_usage", json_object_new_boolean(1));
        add(body.get(), "stream_options", stream_options.release());
    }
    return text_of(body.get());
}

}  // namespace dialect::openai_chat
