#include "dialect/responses/request_encode.h"

#include "base/daemon_state.h"
#include "base/json_build.h"
#include "base/json_parse.h"
#include "dialect/reasoning_mapping.h"

#include <cstdio>

using namespace json_build;

namespace dialect::responses {
namespace {

void note_dropped(const char* name) {
    if (debug_mode) fprintf(stderr, "[DEBUG] responses request: dropped \"%s\"\n", name);
}

// A JSON text the client gave (a schema, a response format): its value, or
// an empty object when it does not parse.
json_object* json_value_of(const std::string& text) {
    json_object* value = parse_json_bytes(text.data(), text.size());
    return value ? value : allocated(json_object_new_object());
}

json_object* typed_object(const char* type) {
    json_object* obj = allocated(json_object_new_object());
    ptr owned(obj);
    add(obj, "type", new_string(type));
    return owned.release();
}

std::string data_url(const canonical::part& part) {
    return "data:" + part.media_type + ";base64," + part.data;
}

// An input content part of a user message or a tool output; null when the part has no input form.
json_object* input_part(const canonical::part& part) {
    switch (part.kind) {
    case canonical::part_kind::text: {
        ptr obj(typed_object("input_text"));
        add(obj.get(), "text", new_string(part.text));
        return obj.release();
    }
    case canonical::part_kind::image: {
        ptr obj(typed_object("input_image"));
        add(obj.get(), "image_url", new_string(part.url.empty() ? data_url(part) : part.url));
        return obj.release();
    }
    case canonical::part_kind::document: {
        if (part.data.empty() && part.url.empty()) {  // a text document
            ptr obj(typed_object("input_text"));
            add(obj.get(), "text", new_string(part.title.empty() ? part.text : part.title + "\n\n" + part.text));
            return obj.release();
        }
        ptr obj(typed_object("input_file"));
        if (!part.url.empty()) {
            add(obj.get(), "file_url", new_string(part.url));
        } else {
            add(obj.get(), "file_data", new_string(data_url(part)));
            add(obj.get(), "filename", new_string(part.title.empty() ? "document" : part.title));
        }
        return obj.release();
    }
    case canonical::part_kind::tool_call:
    case canonical::part_kind::tool_result:
    case canonical::part_kind::reasoning:
    case canonical::part_kind::redacted_reasoning:
        break;
    }
    return nullptr;
}

class input_writer {
public:
    explicit input_writer(json_object* items) : items_(items) {}

    void user(const std::vector<canonical::part>& parts) {
        for (const canonical::part& part : parts) {
            if (part.cache) note_dropped("cache_control");
            if (part.kind == canonical::part_kind::tool_result) {
                flush();
                append(items_, tool_output(part));
            } else if (json_object* content = input_part(part)) {
                append(open("user"), content);
            } else {
                note_dropped(part.kind == canonical::part_kind::tool_call ? "tool_call in a user turn" : "reasoning in a user turn");
            }
        }
        flush();
    }

    void assistant(const std::vector<canonical::part>& parts) {
        for (const canonical::part& part : parts) {
            if (part.cache) note_dropped("cache_control");
            switch (part.kind) {
            case canonical::part_kind::text: {
                ptr content(typed_object("output_text"));
                add(content.get(), "text", new_string(part.text));
                add(content.get(), "annotations", allocated(json_object_new_array()));
                append(open("assistant"), content.release());
                break;
            }
            case canonical::part_kind::tool_call: {
                flush();
                ptr item(typed_object("function_call"));
                add(item.get(), "call_id", new_string(part.id));
                add(item.get(), "name", new_string(part.name));
                add(item.get(), "arguments", new_string(part.arguments.empty() ? "{}" : part.arguments));
                append(items_, item.release());
                break;
            }
            case canonical::part_kind::reasoning:
                flush();
                reasoning(part);
                break;
            case canonical::part_kind::redacted_reasoning:
                note_dropped("redacted_thinking");
                break;
            case canonical::part_kind::image:
            case canonical::part_kind::document:
            case canonical::part_kind::tool_result:
                note_dropped("non-text content of an assistant turn");
                break;
            }
        }
        flush();
    }

private:
    // The content array of the message being written, begun when needed.
    json_object* open(const char* role) {
        if (message_ == nullptr) {
            message_.reset(typed_object("message"));
            add(message_.get(), "role", new_string(role));
            content_ = allocated(json_object_new_array());
            add(message_.get(), "content", content_);
        }
        return content_;
    }

    void flush() {
        if (message_ != nullptr) append(items_, message_.release());
        content_ = nullptr;
    }

    json_object* tool_output(const canonical::part& part) {
        ptr item(typed_object("function_call_output"));
        add(item.get(), "call_id", new_string(part.id));
        bool text_only = true;
        std::string text;
        for (const canonical::part& piece : part.content) {
            text_only = text_only && piece.kind == canonical::part_kind::text;
            text.append(piece.text);
        }
        if (part.is_error) note_dropped("is_error");
        if (text_only) {
            add(item.get(), "output", new_string(text));
        } else {
            ptr output(allocated(json_object_new_array()));
            for (const canonical::part& piece : part.content)
                if (json_object* content = input_part(piece)) append(output.get(), content);
            add(item.get(), "output", output.release());
        }
        return item.release();
    }

    // A reasoning item goes back only with the encrypted content that lets the provider trust it.
    void reasoning(const canonical::part& part) {
        if (part.signature.empty()) {
            note_dropped("reasoning without encrypted_content");
            return;
        }
        ptr item(typed_object("reasoning"));
        if (!part.id.empty()) add(item.get(), "id", new_string(part.id));
        ptr summary(allocated(json_object_new_array()));
        if (!part.text.empty()) {
            ptr text(typed_object("summary_text"));
            add(text.get(), "text", new_string(part.text));
            append(summary.get(), text.release());
        }
        add(item.get(), "summary", summary.release());
        add(item.get(), "encrypted_content", new_string(part.signature));
        append(items_, item.release());
    }

    json_object* items_;
    ptr message_;
    json_object* content_ = nullptr;
};

// Reasoning handed back (with its encrypted content): the model reasons, so
// the answer's reasoning is wanted in the same form.
bool hands_back_reasoning(const canonical::chat_request& request) {
    for (const canonical::message& message : request.messages)
        for (const canonical::part& part : message.parts)
            if (part.kind == canonical::part_kind::reasoning && !part.signature.empty()) return true;
    return false;
}

json_object* tool_object(const canonical::tool& tool) {
    ptr obj(typed_object("function"));
    add(obj.get(), "name", new_string(tool.name));
    if (!tool.description.empty()) add(obj.get(), "description", new_string(tool.description));
    add(obj.get(), "parameters", json_value_of(tool.parameters));
    // Responses makes function tools strict unless told otherwise, which
    // refuses the schemas other formats' clients write.
    add(obj.get(), "strict", allocated(json_object_new_boolean(0)));
    if (tool.cache) note_dropped("cache_control");
    return obj.release();
}

json_object* tool_choice_value(const canonical::tool_choice& choice) {
    switch (choice.how) {
    case canonical::tool_choice::kind::automatic: return new_string("auto");
    case canonical::tool_choice::kind::none: return new_string("none");
    case canonical::tool_choice::kind::required: return new_string("required");
    case canonical::tool_choice::kind::named: {
        ptr obj(typed_object("function"));
        add(obj.get(), "name", new_string(choice.name));
        return obj.release();
    }
    }
    return new_string("auto");
}

// The chat completions' response_format back into text.format.
json_object* text_format(const std::string& response_format) {
    ptr wanted(json_value_of(response_format));
    std::optional<std::string_view> type = string_member(wanted.get(), "type");
    ptr format(typed_object(type == "json_schema" ? "json_schema" : type == "json_object" ? "json_object" : "text"));
    if (json_object* schema = type == "json_schema" ? typed_member(wanted.get(), "json_schema", json_type_object) : nullptr) {
        json_object_object_foreach(schema, key, value) { add_shared(format.get(), key, value); }
    }
    ptr text(allocated(json_object_new_object()));
    add(text.get(), "format", format.release());
    return text.release();
}

}  // namespace

std::string encode_request(const canonical::chat_request& request, std::string_view model) {
    ptr body(allocated(json_object_new_object()));
    add(body.get(), "model", new_string(model.empty() ? std::string_view(request.model) : model));

    std::string instructions;
    for (const canonical::part& part : request.system) {
        if (part.cache) note_dropped("cache_control");
        if (part.kind != canonical::part_kind::text) {
            note_dropped("non-text system content");
            continue;
        }
        if (!instructions.empty()) instructions.append("\n\n");
        instructions.append(part.text);
    }
    if (!request.system.empty()) add(body.get(), "instructions", new_string(instructions));

    ptr items(allocated(json_object_new_array()));
    input_writer writer(items.get());
    for (const canonical::message& message : request.messages) {
        if (message.who == canonical::role::user)
            writer.user(message.parts);
        else
            writer.assistant(message.parts);
    }
    add(body.get(), "input", items.release());

    if (!request.tools.empty()) {
        ptr tools(allocated(json_object_new_array()));
        for (const canonical::tool& tool : request.tools) append(tools.get(), tool_object(tool));
        add(body.get(), "tools", tools.release());
    }
    if (request.choice) {
        add(body.get(), "tool_choice", tool_choice_value(*request.choice));
        if (!request.choice->parallel_calls) add(body.get(), "parallel_tool_calls", allocated(json_object_new_boolean(0)));
    }

    const canonical::options& opts = request.opts;
    if (opts.max_tokens) add(body.get(), "max_output_tokens", json_object_new_int64(*opts.max_tokens));
    if (opts.temperature) add(body.get(), "temperature", json_object_new_double(*opts.temperature));
    if (opts.top_p) add(body.get(), "top_p", json_object_new_double(*opts.top_p));
    if (!opts.stop.empty()) note_dropped("stop");
    if (opts.top_k) note_dropped("top_k");
    if (opts.seed) note_dropped("seed");
    bool reasons = false;
    if (opts.reasoning && opts.reasoning->enabled) {
        std::string effort = opts.reasoning->effort;
        if (effort.empty() && opts.reasoning->budget_tokens) effort = reasoning_effort_for(*opts.reasoning->budget_tokens);
        ptr reasoning(allocated(json_object_new_object()));
        if (!effort.empty()) add(reasoning.get(), "effort", new_string(effort));
        // Without a summary the answer's reasoning has no text to show.
        add(reasoning.get(), "summary", new_string("auto"));
        add(body.get(), "reasoning", reasoning.release());
        reasons = true;
    }
    if (!opts.response_format.empty()) add(body.get(), "text", text_format(opts.response_format));
    if (!opts.user.empty()) add(body.get(), "user", new_string(opts.user));
    add(body.get(), "store", allocated(json_object_new_boolean(opts.store)));
    if (!opts.store && (reasons || hands_back_reasoning(request))) {
        ptr include(allocated(json_object_new_array()));
        append(include.get(), new_string("reasoning.encrypted_content"));
        add(body.get(), "include", include.release());
    }
    if (request.stream) add(body.get(), "stream", allocated(json_object_new_boolean(1)));
    return text_of(body.get());
}

}  // namespace dialect::responses
