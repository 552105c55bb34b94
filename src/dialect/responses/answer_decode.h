// OpenAI Responses answers read into canonical events: a whole `response`
// object, or the event stream (server-sent events whose data is each event's
// JSON, named by its "type"). Called by the answer path for rows that answer
// in Responses.
//
// Reasoning items give reasoning_delta events (summary parts apart by a
// blank line) and, when they carry encrypted_content, a reasoning_signature
// event with it. Usage: input_tokens counts cached tokens, so input is
// input_tokens less input_tokens_details.cached_tokens, and cache_read the
// cached tokens. Every answer ends in exactly one finished or failed event.
#pragma once

#include "dialect/canonical_chat.h"
#include "dialect/sse_parser.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct json_object;

namespace dialect::responses {

canonical::events decode_answer(long http_status, std::string_view body, std::optional<int64_t> retry_after_s);

// What a reader of one answer remembers of its output items: which call
// index each function_call item has, and what has been handed out already,
// so that a done item fills in only what its deltas did not bring.
class answer_reader {
public:
    answer_reader(long http_status, std::optional<int64_t> retry_after_s)
        : http_status_(http_status), retry_after_s_(retry_after_s) {}

    void take_event(json_object* event, canonical::events* out);  // one streamed event
    void take_response(json_object* response, canonical::events* out);  // a whole answer
    void fail(long status, std::string_view message, canonical::events* out);
    bool ended() const { return ended_; }

private:
    struct item_state {
        std::string id;
        int64_t output_index = -1;
        int call_index = -1;          // function_call items
        bool content_seen = false;    // a delta of text, arguments or reasoning was handed out
        int64_t last_part = -1;       // reasoning: the summary part the last delta belonged to
    };

    item_state& item_for(json_object* event, json_object* item);
    void ensure_started(json_object* response, canonical::events* out);
    void item_added(item_state& state, json_object* item, canonical::events* out);
    void item_done(item_state& state, json_object* item, canonical::events* out);
    void reasoning_delta(item_state& state, json_object* event, canonical::events* out);
    void end(json_object* response, canonical::events* out);
    void failed_response(json_object* response, canonical::events* out);
    void error_event(json_object* event, canonical::events* out);

    long http_status_;
    std::optional<int64_t> retry_after_s_;
    std::vector<item_state> items_;
    int calls_ = 0;
    bool started_ = false;
    bool refused_ = false;
    bool ended_ = false;
};

class stream_decoder {
public:
    void set_response(long http_status, std::optional<int64_t> retry_after_s);
    void feed(std::string_view bytes, canonical::events* out);
    void finish(const char* transfer_error, canonical::events* out);
    bool ended() const { return ended_whole_ || reader_.ended(); }

private:
    void take(const sse_event& event, canonical::events* out);
    void keep_raw(std::string_view bytes);

    long http_status_ = 200;
    std::optional<int64_t> retry_after_s_;
    answer_reader reader_{200, std::nullopt};
    sse_parser events_;
    std::string raw_;  // the body until its first event: an error or whole answer in place of a stream
    bool raw_cut_ = false;
    bool saw_event_ = false;
    bool ended_whole_ = false;  // the body was read as a whole answer
};

}  // namespace dialect::responses
