#include "transfer/full_reply.h"

#include "provider/catalogue.h"
#include "base/json_build.h"
#include "base/utf8_cut.h"
#include "base/utf8_repair.h"

#include <limits>

using namespace json_build;

namespace {

// Every error text stays within what today's error replies hold.
constexpr size_t k_max_error_text = 1023;
constexpr std::string_view k_error_prefix = "Provider error: ";

int64_t saturated_sum(int64_t a, int64_t b) {
    int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<int64_t>::max() : sum;
}

void add_count(json_object* usage, const char* name, const std::optional<int64_t>& count) {
    if (count) add(usage, name, json_object_new_int64(*count));
}

json_object* usage_object(const full_usage& usage) {
    ptr obj(allocated(json_object_new_object()));
    add_count(obj.get(), "token_in", usage.token_in);
    add_count(obj.get(), "token_out", usage.token_out);
    add_count(obj.get(), "token_cached", usage.token_cached);
    add_count(obj.get(), "token_reasoning", usage.token_reasoning);
    return obj.release();
}

json_object* tool_call_object(const full_tool_call& call) {
    ptr obj(allocated(json_object_new_object()));
    add(obj.get(), "id", new_string(call.id));
    add(obj.get(), "type", new_string("function"));
    ptr function(allocated(json_object_new_object()));
    add(function.get(), "name", new_string(call.name));
    add(function.get(), "arguments", new_string(call.arguments));
    add(obj.get(), "function", function.release());
    return obj.release();
}

// A message's text: a string, or the text parts of an array of parts.
std::string text_of_content(json_object* content) {
    if (json_object_is_type(content, json_type_string)) return std::string(string_view_of(content));
    std::string text;
    if (!json_object_is_type(content, json_type_array)) return text;
    size_t n = json_object_array_length(content);
    for (size_t i = 0; i < n; ++i) {
        json_object* part = json_object_array_get_idx(content, i);
        std::optional<std::string_view> type = string_member(part, "type");
        std::optional<std::string_view> part_text = string_member(part, "text");
        if (part_text && (!type || *type == "text")) text.append(*part_text);
    }
    return text;
}

// Arguments are a JSON text; a provider that sends an object gets it written out.
std::string arguments_text(json_object* arguments) {
    if (arguments == nullptr) return std::string();
    if (json_object_is_type(arguments, json_type_string)) return std::string(string_view_of(arguments));
    return text_of(arguments);
}

// choices[0].message, or null when the body holds no OpenAI-compatible answer.
json_object* openai_message(json_object* parsed) {
    json_object* choices = typed_member(parsed, "choices", json_type_array);
    if (choices == nullptr || json_object_array_length(choices) == 0) return nullptr;
    return typed_member(json_object_array_get_idx(choices, 0), "message", json_type_object);
}

full_answer openai_answer(json_object* parsed, json_object* message, provider_dialect dialect) {
    full_answer answer;
    answer.content = text_of_content(member(message, "content"));
    answer.reasoning = openai_reasoning(message).value_or("");
    json_object* calls = typed_member(message, "tool_calls", json_type_array);
    size_t n = calls ? json_object_array_length(calls) : 0;
    for (size_t i = 0; i < n; ++i) {
        json_object* call = json_object_array_get_idx(calls, i);
        std::optional<std::string_view> type = string_member(call, "type");
        json_object* function = typed_member(call, "function", json_type_object);
        if (function == nullptr || (type && *type != "function")) continue;
        answer.tool_calls.push_back({std::string(string_member(call, "id").value_or("")),
                                     std::string(string_member(function, "name").value_or("")),
                                     arguments_text(member(function, "arguments"))});
    }
    json_object* choice = json_object_array_get_idx(member(parsed, "choices"), 0);
    answer.finish_reason = mapped_finish_reason(string_member(choice, "finish_reason"), !answer.tool_calls.empty());
    read_openai_usage(parsed, dialect, &answer.usage);
    if (auto model = string_member(parsed, "model")) answer.model = std::string(*model);
    return answer;
}

full_answer anthropic_answer(json_object* parsed, json_object* blocks) {
    full_answer answer;
    size_t n = json_object_array_length(blocks);
    for (size_t i = 0; i < n; ++i) {
        json_object* block = json_object_array_get_idx(blocks, i);
        std::optional<std::string_view> type = string_member(block, "type");
        if (type == "text") {
            answer.content.append(string_member(block, "text").value_or(""));
        } else if (type == "thinking") {
            answer.reasoning.append(string_member(block, "thinking").value_or(""));
        } else if (type == "tool_use") {
            json_object* input = member(block, "input");
            answer.tool_calls.push_back({std::string(string_member(block, "id").value_or("")),
                                         std::string(string_member(block, "name").value_or("")),
                                         input ? text_of(input) : std::string("{}")});
        }
    }
    answer.finish_reason = mapped_finish_reason(string_member(parsed, "stop_reason"), !answer.tool_calls.empty());
    anthropic_counts counts;
    counts.merge(typed_member(parsed, "usage", json_type_object));
    answer.usage = counts.totals();
    if (auto model = string_member(parsed, "model")) answer.model = std::string(*model);
    return answer;
}

}  // namespace

json_object* full_answer_object(const full_answer& answer) {
    ptr obj(allocated(json_object_new_object()));
    if (answer.content.empty())
        add_null(obj.get(), "content");
    else
        add(obj.get(), "content", new_string(answer.content));
    // After "content", so that a reply without it keeps the bytes it always had.
    if (!answer.reasoning.empty()) add(obj.get(), "reasoning", new_string(answer.reasoning));
    if (!answer.tool_calls.empty()) {
        ptr calls(allocated(json_object_new_array()));
        for (const full_tool_call& call : answer.tool_calls) append(calls.get(), tool_call_object(call));
        add(obj.get(), "tool_calls", calls.release());
    }
    add(obj.get(), "finish_reason", new_string(answer.finish_reason));
    add(obj.get(), "usage", usage_object(answer.usage));
    if (answer.model) add(obj.get(), "model", new_string(*answer.model));
    return obj.release();
}

std::string full_answer_text(const full_answer& answer) {
    ptr obj(full_answer_object(answer));
    return text_of(obj.get());
}

json_object* journal_tool_calls(const std::vector<full_tool_call>& calls) {
    if (calls.empty()) return nullptr;
    ptr list(allocated(json_object_new_array()));
    for (const full_tool_call& call : calls) {
        ptr obj(allocated(json_object_new_object()));
        add(obj.get(), "id", new_string(call.id));
        add(obj.get(), "name", new_string(call.name));
        add(obj.get(), "arguments", new_string(call.arguments));
        append(list.get(), obj.release());
    }
    return list.release();
}

std::string full_failure_text(const full_failure& failure) {
    ptr obj(allocated(json_object_new_object()));
    add(obj.get(), "error", new_string(failure.error));
    add(obj.get(), "status_code", json_object_new_int64(failure.status_code));
    if (failure.retry_after_s) add(obj.get(), "retry_after", json_object_new_int64(*failure.retry_after_s));
    return text_of(obj.get());
}

full_failure provider_failure(std::string_view message, long status_code, std::optional<int64_t> retry_after_s) {
    full_failure failure;
    // Repaired before the cut, so that the text stays within its bound.
    std::string scratch;
    message = utf8_valid_view(message, &scratch);
    failure.error.assign(k_error_prefix);
    failure.error.append(message.substr(0, utf8_cut_length(message, k_max_error_text - k_error_prefix.size())));
    failure.status_code = status_code;
    failure.retry_after_s = retry_after_s;
    return failure;
}

full_failure transfer_failure(const char* error_text) {
    return provider_failure(error_text ? error_text : "", 0, std::nullopt);
}

std::string provider_error_message(json_object* parsed, std::string_view body, long status_code) {
    json_object* error = member(parsed, "error");
    if (auto text = string_member(error, "message")) return std::string(*text);
    if (json_object_is_type(error, json_type_string)) return std::string(string_view_of(error));
    for (const char* name : {"message", "detail"})
        if (auto text = string_member(parsed, name)) return std::string(*text);
    if (error != nullptr) return text_of(error);
    if (!body.empty()) return std::string(body);
    return "HTTP status " + std::to_string(status_code) + " with an empty body";
}

full_outcome full_outcome_from_body(provider_dialect dialect, long http_status, json_object* parsed,
                                    std::string_view body, std::optional<int64_t> retry_after_s) {
    full_outcome outcome;
    const bool is_error = http_status >= 400 || member(parsed, "error") != nullptr ||
                          string_member(parsed, "type") == "error";
    if (!is_error) {
        if (dialect == provider_dialect::anthropic) {
            if (json_object* blocks = typed_member(parsed, "content", json_type_array)) {
                outcome.answer = anthropic_answer(parsed, blocks);
                outcome.ok = true;
                return outcome;
            }
        } else if (json_object* message = openai_message(parsed)) {
            outcome.answer = openai_answer(parsed, message, dialect);
            outcome.ok = true;
            return outcome;
        }
    }
    outcome.failure = provider_failure(provider_error_message(parsed, body, http_status), http_status, retry_after_s);
    return outcome;
}

std::string_view mapped_finish_reason(std::optional<std::string_view> provider_reason, bool called_tools) {
    static constexpr struct {
        std::string_view provider;
        std::string_view ours;
    } k_reasons[] = {
        {"stop", "stop"},           {"length", "length"},           {"tool_calls", "tool_calls"},
        {"content_filter", "content_filter"}, {"function_call", "tool_calls"},
        {"end_turn", "stop"},       {"stop_sequence", "stop"},      {"max_tokens", "length"},
        {"tool_use", "tool_calls"}, {"refusal", "content_filter"},
    };
    if (provider_reason)
        for (const auto& reason : k_reasons)
            if (reason.provider == *provider_reason) return reason.ours;
    return called_tools ? "tool_calls" : "stop";
}

std::optional<std::string_view> openai_reasoning(json_object* message) {
    if (auto text = string_member(message, "reasoning_content")) return text;
    return string_member(message, "reasoning");
}

void read_openai_usage(json_object* answer, provider_dialect dialect, full_usage* usage) {
    json_object* reported = typed_member(answer, "usage", json_type_object);
    std::optional<int64_t> in = count_member(reported, "prompt_tokens");
    std::optional<int64_t> out = count_member(reported, "completion_tokens");
    if (dialect == provider_dialect::ollama) {
        std::optional<int64_t> own_in = count_member(answer, "prompt_eval_count");
        std::optional<int64_t> own_out = count_member(answer, "eval_count");
        if (own_in && own_out) {
            in = own_in;
            out = own_out;
        }
    }
    if (in) usage->token_in = in;
    if (out) usage->token_out = out;
    if (auto cached = count_member(typed_member(reported, "prompt_tokens_details", json_type_object), "cached_tokens"))
        usage->token_cached = cached;
    if (auto reasoning =
            count_member(typed_member(reported, "completion_tokens_details", json_type_object), "reasoning_tokens"))
        usage->token_reasoning = reasoning;
}

void anthropic_counts::merge(json_object* usage) {
    if (auto n = count_member(usage, "input_tokens")) input = n;
    if (auto n = count_member(usage, "cache_read_input_tokens")) cache_read = n;
    if (auto n = count_member(usage, "cache_creation_input_tokens")) cache_creation = n;
    if (auto n = count_member(usage, "output_tokens")) output = n;
}

full_usage anthropic_counts::totals() const {
    full_usage usage;
    if (input) usage.token_in = saturated_sum(saturated_sum(*input, cache_read.value_or(0)), cache_creation.value_or(0));
    usage.token_out = output;
    usage.token_cached = cache_read;
    usage.token_cache_write = cache_creation;
    return usage;
}

ledger_tokens ledger_tokens_of(const full_answer& answer) {
    return {static_cast<uint64_t>(answer.usage.token_in.value_or(0)),
            static_cast<uint64_t>(answer.usage.token_out.value_or(0))};
}
