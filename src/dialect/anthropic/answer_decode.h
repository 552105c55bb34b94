// Anthropic's answers read into canonical events: a whole `message` object,
// or its stream of server-sent events fed in whatever pieces the transfer
// delivers. The answer path keeps one stream_decoder per streamed chat.
//
// A successful answer gives `started`, then its text, reasoning (thinking
// text, each block's signature once the block ends, redacted data) and tool
// calls (start, then argument fragments), `usage_report`s, and `finished`;
// every answer ends with exactly one `finished` or `failed`, and a stream
// that stops before message_stop is `failed`. All text is valid UTF-8.
#pragma once

#include "dialect/canonical_chat.h"
#include "dialect/sse_parser.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

struct json_object;

namespace dialect::anthropic {

// A whole answer (or error body). Throws std::bad_alloc.
canonical::events decode_answer(long http_status, std::string_view body, std::optional<int64_t> retry_after_s);

class stream_decoder {
public:
    // The response's status and Retry-After seconds, once its headers are
    // in; a status of 400 or more makes the body an error body.
    void set_response(long http_status, std::optional<int64_t> retry_after_s);

    // A piece of the body; appends the events it completes. Throws std::bad_alloc.
    void feed(std::string_view bytes, canonical::events* out);

    // The transfer has ended: `transfer_error` is null when it succeeded,
    // else its error text. Appends the last event if not given yet.
    void finish(const char* transfer_error, canonical::events* out);

    bool ended() const { return ended_; }

private:
    enum class block_kind : unsigned char { text, tool_use, thinking, other };
    struct block {
        block_kind kind = block_kind::other;
        int tool_index = 0;        // tool_use: the call's index among the answer's calls
        bool got_arguments = false;  // tool_use: a non-empty fragment came
        std::string start_input;   // tool_use: the block's own input, sent when no fragment comes
        std::string signature;     // thinking: given once the block ends
        bool closed = false;
    };

    void take_event(const sse_event& event, canonical::events* out);
    void take_block_start(json_object* event, canonical::events* out);
    void take_block_delta(json_object* event, canonical::events* out);
    void close_block(block* b, canonical::events* out);
    void start(canonical::events* out);
    void end_with(canonical::event last, canonical::events* out);
    void fail(std::string_view message, long status, canonical::events* out);
    void fail_with_error_event(json_object* parsed, std::string_view data, canonical::events* out);
    void end_at_close(canonical::events* out);
    void keep_raw(std::string_view bytes);

    long http_status_ = 200;
    std::optional<int64_t> retry_after_s_;
    uint64_t body_len_ = 0;
    bool ended_ = false;
    bool started_ = false;

    sse_parser events_;
    bool saw_event_ = false;
    std::string raw_;  // the body's start while it shows no event, or an error body
    bool raw_cut_ = false;

    std::optional<std::string> stop_reason_;
    std::map<int64_t, block> blocks_;  // by Anthropic's block index
    int tool_calls_ = 0;
};

}  // namespace dialect::anthropic
