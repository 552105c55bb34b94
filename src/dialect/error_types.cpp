#include "dialect/error_types.h"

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

}  // namespace dialect
