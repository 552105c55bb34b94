#include "base/json_quote.h"

#include "base/utf8_repair.h"

#include <array>

namespace {

// What each byte becomes: empty for itself, else its escape.
constexpr std::array<std::string_view, 0x20> k_control_escapes = [] {
    std::array<std::string_view, 0x20> escapes{};
    constexpr std::string_view k_u00 =
        "\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\u0008\\u0009\\u000a\\u000b\\u000c\\u000d\\u000e"
        "\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
        "\\u001e\\u001f";
    for (size_t c = 0; c < escapes.size(); ++c) escapes[c] = k_u00.substr(c * 6, 6);
    escapes['\b'] = "\\b";
    escapes['\t'] = "\\t";
    escapes['\n'] = "\\n";
    escapes['\f'] = "\\f";
    escapes['\r'] = "\\r";
    return escapes;
}();

}  // namespace

void append_json_string(std::string* out, std::string_view text) {
    // Repairing first gives the same bytes as repairing the quoted text: the
    // escapes touch only ASCII bytes, which no ill-formed sequence spans.
    std::string scratch;
    text = utf8_valid_view(text, &scratch);
    out->reserve(out->size() + text.size() + 2);
    out->push_back('"');
    size_t run = 0;  // the start of the bytes not yet copied
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::string_view escape;
        if (c < 0x20)
            escape = k_control_escapes[c];
        else if (c == '"')
            escape = "\\\"";
        else if (c == '\\')
            escape = "\\\\";
        else
            continue;
        out->append(text, run, i - run).append(escape);
        run = i + 1;
    }
    out->append(text, run, text.size() - run);
    out->push_back('"');
}
