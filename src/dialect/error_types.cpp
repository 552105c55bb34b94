#include "dialect/error_types.h"

#include "base/json_build.h"

using namespace json_build;

namespace dialect {

long status_of_error_type(std::string_view type) {
    static constexpr struct {
        std::string_view type;
        long status;
    } k_statuses[] = {
        {"invalid_request_error", 400}, {"authentication_error", 401}, {"permission_error", 403},
        {"not_found_error", 404},       {"request_too_large", 413},    {"rate_limit_error", 429},
        {"api_error", 500},             {"overloaded_error", 529},
    };
    for (const auto& entry : k_statuses)
        if (entry.type == type) return entry.status;
    return 0;
}

std::string provider_error_words(json_object* parsed, std::string_view body, long status) {
    json_object* error = member(parsed, "error");
    if (auto text = string_member(error, "message")) return std::string(*text);
    if (json_object_is_type(error, json_type_string)) return std::string(string_view_of(error));
    for (const char* name : {"message", "detail"})
        if (auto text = string_member(parsed, name)) return std::string(*text);
    if (error != nullptr) return text_of(error);
    if (!body.empty()) return std::string(body);
    return "HTTP status " + std::to_string(status) + " with an empty body";
}

}  // namespace dialect
