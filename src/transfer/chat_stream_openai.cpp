// OpenAI-compatible chat-completion chunks: choices[0].delta carries thinking
// text, text and tool-call fragments, finish_reason comes in one chunk, usage in the last
// (whose "choices" is empty), and "[DONE]" closes the stream.
#include "transfer/chat_stream.h"

#include "base/json_build.h"

using namespace json_build;

namespace {

// The choice the reply is made of: index 0, or the first one without an index.
json_object* first_choice(json_object* chunk) {
    json_object* choices = typed_member(chunk, "choices", json_type_array);
    size_t n = choices ? json_object_array_length(choices) : 0;
    for (size_t i = 0; i < n; ++i) {
        json_object* choice = json_object_array_get_idx(choices, i);
        json_object* index = member(choice, "index");
        if (json_object_is_type(choice, json_type_object) && (index == nullptr || json_object_get_int64(index) == 0))
            return choice;
    }
    return nullptr;
}

std::string_view non_empty(std::optional<std::string_view> text) { return text.value_or(std::string_view()); }

}  // namespace

void chat_stream::take_openai_chunk(json_object* chunk, std::vector<std::string>* frames) {
    if (member(chunk, "error") != nullptr) return end_with_error_event(chunk, std::string_view(), frames);
    if (!answer_.model)
        if (auto model = string_member(chunk, "model")) answer_.model = std::string(*model);
    if (json_object* choice = first_choice(chunk)) {
        json_object* delta = typed_member(choice, "delta", json_type_object);
        add_reasoning(non_empty(openai_reasoning(delta)), frames);
        add_text(non_empty(string_member(delta, "content")), frames);
        if (json_object* calls = typed_member(delta, "tool_calls", json_type_array))
            take_openai_tool_calls(calls, frames);
        if (auto reason = string_member(choice, "finish_reason")) provider_reason_ = std::string(*reason);
    }
    read_openai_usage(chunk, dialect_, &answer_.usage);
}

// Fragments of each call under its index; a fragment whose id differs from
// the call's known id starts a new call, for servers that number every
// parallel call 0.
void chat_stream::take_openai_tool_calls(json_object* calls, std::vector<std::string>* frames) {
    size_t n = json_object_array_length(calls);
    for (size_t i = 0; i < n; ++i) {
        json_object* call = json_object_array_get_idx(calls, i);
        if (!json_object_is_type(call, json_type_object)) continue;
        const int64_t index = count_member(call, "index").value_or(static_cast<int64_t>(i));
        const std::string_view id = non_empty(string_member(call, "id"));
        json_object* function = typed_member(call, "function", json_type_object);
        const std::string_view name = non_empty(string_member(function, "name"));
        json_object* arguments = member(function, "arguments");
        std::string object_arguments;
        std::string_view fragment;
        if (json_object_is_type(arguments, json_type_string)) {
            fragment = string_view_of(arguments);
        } else if (arguments != nullptr) {
            object_arguments = text_of(arguments);
            fragment = object_arguments;
        }

        auto found = slot_of_index_.find(index);
        size_t slot = 0;
        if (found == slot_of_index_.end() ||
            (!id.empty() && !answer_.tool_calls[found->second].id.empty() && answer_.tool_calls[found->second].id != id)) {
            slot = add_tool_call();
            slot_of_index_[index] = slot;
        } else {
            slot = found->second;
        }
        full_tool_call& record = answer_.tool_calls[slot];
        if (record.id.empty()) record.id = id;
        if (record.name.empty()) record.name = name;  // some servers repeat the whole name in every fragment
        add_arguments(slot, fragment, frames);
    }
}
