// Anthropic's message events: message_start (model, input usage),
// content_block_start (a tool_use block's id and name), content_block_delta
// (text_delta, thinking_delta, input_json_delta), message_delta (stop reason, output usage)
// and message_stop, with ping and error beside them.
#include "transfer/chat_stream.h"

#include "base/json_build.h"

using namespace json_build;

namespace {

// Blocks are numbered from 0; a missing number still names one block.
int64_t block_index(json_object* event) { return count_member(event, "index").value_or(-1); }

}  // namespace

void chat_stream::take_anthropic_event(json_object* event, std::vector<std::string>* frames) {
    const std::string_view type = string_member(event, "type").value_or("");
    if (type == "message_start") {
        json_object* message = typed_member(event, "message", json_type_object);
        if (auto model = string_member(message, "model")) answer_.model = std::string(*model);
        anthropic_counts_.merge(typed_member(message, "usage", json_type_object));
    } else if (type == "content_block_start") {
        take_anthropic_block_start(event, frames);
    } else if (type == "content_block_delta") {
        take_anthropic_block_delta(event, frames);
    } else if (type == "content_block_stop") {
        take_anthropic_block_stop(event, frames);
    } else if (type == "message_delta") {
        if (auto reason = string_member(typed_member(event, "delta", json_type_object), "stop_reason"))
            provider_reason_ = std::string(*reason);
        anthropic_counts_.merge(typed_member(event, "usage", json_type_object));
    } else if (type == "message_stop") {
        if (!provider_reason_)
            return end_with_failure(
                provider_failure("the answer stream ended without a stop reason", http_status_, std::nullopt), frames);
        end_with_answer(frames);
    } else if (type == "error") {
        end_with_error_event(event, std::string_view(), frames);
    }
    // ping and event types added later carry nothing to keep.
}

void chat_stream::take_anthropic_block_start(json_object* event, std::vector<std::string>* frames) {
    json_object* block = typed_member(event, "content_block", json_type_object);
    const std::string_view type = string_member(block, "type").value_or("");
    if (type == "text") return add_text(string_member(block, "text").value_or(""), frames);
    if (type == "thinking") return add_reasoning(string_member(block, "thinking").value_or(""), frames);
    if (type != "tool_use") return;

    const size_t slot = add_tool_call();
    slot_of_index_[block_index(event)] = slot;
    full_tool_call& record = answer_.tool_calls[slot];
    record.id = string_member(block, "id").value_or("");
    record.name = string_member(block, "name").value_or("");
    json_object* input = member(block, "input");
    slots_[slot].start_input = input ? text_of(input) : std::string("{}");
    tool_call_frame(slot, std::string_view(), frames);
}

void chat_stream::take_anthropic_block_delta(json_object* event, std::vector<std::string>* frames) {
    json_object* delta = typed_member(event, "delta", json_type_object);
    const std::string_view type = string_member(delta, "type").value_or("");
    if (type == "text_delta") return add_text(string_member(delta, "text").value_or(""), frames);
    if (type == "thinking_delta") return add_reasoning(string_member(delta, "thinking").value_or(""), frames);
    if (type != "input_json_delta") return;  // signatures have no place in the frames

    auto found = slot_of_index_.find(block_index(event));
    if (found == slot_of_index_.end()) return;
    const std::string_view fragment = string_member(delta, "partial_json").value_or("");
    add_arguments(found->second, fragment, frames);
}

void chat_stream::take_anthropic_block_stop(json_object* event, std::vector<std::string>* frames) {
    auto found = slot_of_index_.find(block_index(event));
    if (found != slot_of_index_.end()) complete_tool_input(found->second, frames);
}

// A tool_use block whose input came whole at its start (or as one empty
// fragment, as for a tool that takes none) gets that input as its arguments,
// in a frame too, so that the frames add up to the full reply's call.
void chat_stream::complete_tool_input(size_t slot, std::vector<std::string>* frames) {
    std::string& arguments = answer_.tool_calls[slot].arguments;
    if (!arguments.empty()) return;
    arguments = slots_[slot].start_input;
    tool_call_frame(slot, arguments, frames);
}
