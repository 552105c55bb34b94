// Writes canonical answer events as the Anthropic Messages API answers: a
// whole `message` object, or its streamed events. The full-mode path calls
// it for clients whose request named the Anthropic format.
//
// A failed answer is Anthropic's error object,
//   {"type":"error","error":{"type":"rate_limit_error","message":"..."},
//    "divavo":{"status_code":429,"retry_after":7}}
// where "divavo" carries what a caller needs beyond Anthropic's own members:
// the provider's HTTP status (0 when the transfer itself failed) and, when
// the provider gave one, its Retry-After in seconds. Anthropic's clients read
// only "type" and "error" and ignore members they do not know, so the bridge
// can hand the object on as it is and answer with that status. A failed
// stream's `error` event is the same object.
#pragma once

#include "dialect/canonical_chat.h"

#include <string>
#include <vector>

namespace dialect::anthropic {

// One JSON object: the `message`, or the error object when the events end in
// `failed` (or end without a finish).
std::string encode_answer(const canonical::events& events);

// Turns events, one at a time, into Anthropic's streamed events: each frame
// is one event's JSON data, whose "type" names it (the bridge writes it as
// the `event:` line). Order: message_start; for each content block
// content_block_start, its deltas, content_block_stop; message_delta;
// message_stop. A failed stream ends with one `error` event instead.
// Text and thinking blocks come one after another; a tool call's block
// stays open until the message ends, so that its fragments reach it even
// when the provider interleaves them with other blocks' (every delta names
// its block's index). The blocks still open close in index order.
class stream_encoder {
public:
    void take(const canonical::event& e, std::vector<std::string>* frames);

private:
    enum class block : unsigned char { none, text, thinking, tool_use };

    struct call_block {
        int call;   // the canonical index of the call
        int index;  // its block's index
    };

    void start_message(std::vector<std::string>* frames);
    void open_block(block kind, const canonical::event& e, std::vector<std::string>* frames);
    void close_block(std::vector<std::string>* frames);
    void close_every_block(std::vector<std::string>* frames);

    bool started_ = false;  // message_start written
    bool ended_ = false;    // message_stop or error written: nothing follows
    std::string id_;
    std::string model_;
    canonical::usage counts_;
    block open_ = block::none;  // the open text or thinking block
    int open_index_ = -1;       // its index
    int next_index_ = 0;        // the index the next content block takes
    bool signed_ = false;       // the open thinking block has its signature
    std::vector<call_block> calls_;  // the calls whose blocks have opened (a few), open till the end
};

}  // namespace dialect::anthropic
