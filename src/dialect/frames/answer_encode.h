// divavo's own full-mode frames, written from canonical answer events: the
// bytes a full-mode client without "format" has always had.
//
// Whole: one frame, the full reply
//   {"content": "text" or null, "reasoning": "text" (when the model reasoned),
//    "tool_calls": [...] (when it called tools), "finish_reason": "...",
//    "usage": {"token_in", "token_out", "token_cached", "token_reasoning"}
//    (only the counts reported), "model": "..." (when named)}
// or, when the events end in `failed`, the error reply
//   {"error": "Provider error: ...", "status_code": N, "retry_after": S (when given)}.
// Streamed: {"delta": "text"}, {"reasoning": "text"},
//   {"tool_call": {"index": I, "id": "...", "name": "...", "arguments": "fragment"}}
//   (id and name on a call's first frame only; the arguments that came with
//   a call's start share its first frame, as the provider sent them together),
//   and last one of the two above.
//
// token_in counts every input token, cache reads and writes included, as the
// ledger has always counted it. Running out of memory throws std::bad_alloc.
#pragma once

#include "dialect/canonical_chat.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dialect::frames {

std::string encode_answer(const canonical::events& events);

class stream_encoder {
public:
    // Appends the frames `e` completes; after the last frame (at `finished`
    // or `failed`) further events add nothing.
    void take(const canonical::event& e, std::vector<std::string>* frames);
    bool ended() const noexcept { return ended_; }
    // The answer's text (its deltas, repaired), moved out once it has ended.
    std::string take_content() noexcept { return std::move(content_); }

private:
    friend std::string encode_answer(const canonical::events& events);

    struct call {
        int index = 0;  // the event's index; its place in calls_ is the frame's
        std::string id, name, arguments;
        bool started = false;  // its first frame has gone out
        bool id_sent = false;
        bool name_sent = false;
    };

    void add_text(std::string_view text, const char* head, std::string* whole, std::vector<std::string>* frames);
    size_t slot_for(int index);
    void add_arguments(size_t slot, std::string_view fragment, std::vector<std::string>* frames);
    void tool_call_frame(size_t slot, std::string_view arguments, std::vector<std::string>* frames);
    void merge_usage(const canonical::usage& counts);
    void end_with_answer(const canonical::event& e, std::vector<std::string>* frames);
    void end_with_failure(const canonical::event& e, std::vector<std::string>* frames);

    bool deltas_ = true;  // false: the last frame only (a whole answer)
    std::optional<int> joining_start_;  // a call's start whose first fragment is the next event
    bool ended_ = false;
    std::string content_;
    std::string reasoning_;
    std::vector<call> calls_;
    canonical::usage usage_;
    std::optional<std::string> model_;
};

}  // namespace dialect::frames
