#include "answer/answer_record.h"

#include "base/json_build.h"
#include "base/utf8_cut.h"
#include "base/utf8_repair.h"

using namespace json_build;

namespace {

// Every error text stays within what today's error replies hold.
constexpr size_t k_max_error_text = 1023;
constexpr std::string_view k_error_prefix = "Provider error: ";

}  // namespace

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

std::optional<int64_t> retry_after_seconds(std::string_view header_value) {
    constexpr std::string_view k_blank = " \t\r\n";
    while (!header_value.empty() && k_blank.find(header_value.front()) != std::string_view::npos)
        header_value.remove_prefix(1);
    while (!header_value.empty() && k_blank.find(header_value.back()) != std::string_view::npos)
        header_value.remove_suffix(1);
    if (header_value.empty() || header_value.size() > 18) return std::nullopt;
    int64_t seconds = 0;
    for (char c : header_value) {
        if (c < '0' || c > '9') return std::nullopt;
        seconds = seconds * 10 + (c - '0');
    }
    return seconds;
}

ledger_tokens ledger_tokens_of(const full_answer& answer) {
    return {static_cast<uint64_t>(answer.usage.token_in.value_or(0)),
            static_cast<uint64_t>(answer.usage.token_out.value_or(0))};
}
