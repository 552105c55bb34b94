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

full_failure transfer_failure(const char* error_text) {
    return provider_failure(error_text ? error_text : "", 0, std::nullopt);
}

ledger_tokens ledger_tokens_of(const full_answer& answer) {
    return {static_cast<uint64_t>(answer.usage.token_in.value_or(0)),
            static_cast<uint64_t>(answer.usage.token_out.value_or(0))};
}
