// The checks the OpenAI-compatible answer decoders' fuzz targets share: what
// every sequence of canonical events an answer gives must hold.
#pragma once

#include "base/utf8_repair.h"
#include "dialect/canonical_chat.h"
#include "fuzz_check.h"

#include <set>

// Exactly one finished or failed, last; started first unless the answer
// failed at once; at most one usage report, just before the end; arguments
// only for calls that started, calls numbered 0, 1, ... in order; every text
// valid UTF-8; a failure's text within its bound.
inline void check_answer_events(const canonical::events& events) {
    FUZZ_CHECK(!events.empty());
    const canonical::event& last = events.back();
    FUZZ_CHECK(last.kind == canonical::event_kind::finished || last.kind == canonical::event_kind::failed);
    if (last.kind == canonical::event_kind::failed) FUZZ_CHECK(last.text.size() <= 1007);
    FUZZ_CHECK(events.size() == 1 || events.front().kind == canonical::event_kind::started);
    std::set<int> calls;
    for (size_t i = 0; i < events.size(); ++i) {
        const canonical::event& e = events[i];
        for (const std::string* text : {&e.text, &e.id, &e.name, &e.model, &e.provider_reason})
            FUZZ_CHECK(utf8_valid_length(*text) == text->size());
        switch (e.kind) {
            case canonical::event_kind::started:
                FUZZ_CHECK(i == 0);
                break;
            case canonical::event_kind::finished:
            case canonical::event_kind::failed:
                FUZZ_CHECK(i + 1 == events.size());
                break;
            case canonical::event_kind::usage_report:
                FUZZ_CHECK(i + 2 == events.size());
                for (const auto* n : {&e.counts.input, &e.counts.output, &e.counts.cache_read, &e.counts.reasoning})
                    FUZZ_CHECK(!*n || **n >= 0);
                break;
            case canonical::event_kind::tool_call_start:
                FUZZ_CHECK(e.index == static_cast<int>(calls.size()));
                calls.insert(e.index);
                break;
            case canonical::event_kind::tool_call_arguments:
                FUZZ_CHECK(calls.count(e.index) == 1 && !e.text.empty());
                break;
            case canonical::event_kind::text_delta:
            case canonical::event_kind::reasoning_delta:
                FUZZ_CHECK(!e.text.empty());
                break;
            case canonical::event_kind::reasoning_signature:
            case canonical::event_kind::redacted_reasoning:
                FUZZ_CHECK(false);  // this format has neither
                break;
        }
    }
    if (last.kind == canonical::event_kind::finished && last.reason == canonical::finish::tool_calls &&
        last.provider_reason.empty())
        FUZZ_CHECK(!calls.empty());
}

// Events compared member by member.
inline bool same_events(const canonical::events& a, const canonical::events& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const canonical::event &x = a[i], &y = b[i];
        if (x.kind != y.kind || x.text != y.text || x.id != y.id || x.name != y.name || x.model != y.model ||
            x.index != y.index || x.reason != y.reason || x.provider_reason != y.provider_reason ||
            x.status != y.status || x.retry_after_s != y.retry_after_s || x.counts.input != y.counts.input ||
            x.counts.output != y.counts.output || x.counts.cache_read != y.counts.cache_read ||
            x.counts.cache_write != y.counts.cache_write || x.counts.reasoning != y.counts.reasoning)
            return false;
    }
    return true;
}
