// What every sequence of canonical events read from an Anthropic answer
// holds, for the Anthropic fuzz targets.
#pragma once

#include "fuzz_check.h"

#include "base/utf8_repair.h"
#include "dialect/canonical_chat.h"

#include <set>
#include <string>

inline void check_valid_utf8(const std::string& text) { FUZZ_CHECK(utf8_valid_length(text) == text.size()); }

// Exactly one finished or failed, last; started first and once when the
// answer began; a call's arguments only after its start, indices 0, 1, ...;
// every text valid UTF-8.
inline void check_answer_events(const canonical::events& events) {
    FUZZ_CHECK(!events.empty());
    const canonical::event& last = events.back();
    FUZZ_CHECK(last.kind == canonical::event_kind::finished || last.kind == canonical::event_kind::failed);
    int calls = 0;
    std::set<int> started_calls;
    for (size_t i = 0; i < events.size(); ++i) {
        const canonical::event& e = events[i];
        check_valid_utf8(e.text);
        check_valid_utf8(e.id);
        check_valid_utf8(e.name);
        check_valid_utf8(e.model);
        check_valid_utf8(e.provider_reason);
        if (i + 1 < events.size())
            FUZZ_CHECK(e.kind != canonical::event_kind::finished && e.kind != canonical::event_kind::failed);
        if (e.kind == canonical::event_kind::started) FUZZ_CHECK(i == 0);
        if (i == 0 && e.kind != canonical::event_kind::started) FUZZ_CHECK(e.kind == canonical::event_kind::failed);
        if (e.kind == canonical::event_kind::tool_call_start) {
            FUZZ_CHECK(e.index == calls);
            started_calls.insert(calls++);
        }
        if (e.kind == canonical::event_kind::tool_call_arguments) {
            FUZZ_CHECK(started_calls.count(e.index) == 1);
            FUZZ_CHECK(!e.text.empty());
        }
        if (e.kind == canonical::event_kind::text_delta || e.kind == canonical::event_kind::reasoning_delta ||
            e.kind == canonical::event_kind::reasoning_signature || e.kind == canonical::event_kind::redacted_reasoning)
            FUZZ_CHECK(!e.text.empty());
    }
    if (last.kind == canonical::event_kind::finished && calls > 0 && last.provider_reason.empty())
        FUZZ_CHECK(last.reason == canonical::finish::tool_calls);
}

// Two runs gave the same events, member by member.
inline void check_same_events(const canonical::events& a, const canonical::events& b) {
    FUZZ_CHECK(a.size() == b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        const canonical::event& x = a[i];
        const canonical::event& y = b[i];
        FUZZ_CHECK(x.kind == y.kind && x.text == y.text && x.id == y.id && x.name == y.name && x.model == y.model);
        FUZZ_CHECK(x.index == y.index && x.reason == y.reason && x.provider_reason == y.provider_reason);
        FUZZ_CHECK(x.status == y.status && x.retry_after_s == y.retry_after_s);
        FUZZ_CHECK(x.counts.input == y.counts.input && x.counts.output == y.counts.output &&
                   x.counts.cache_read == y.counts.cache_read && x.counts.cache_write == y.counts.cache_write &&
                   x.counts.reasoning == y.counts.reasoning);
    }
}
