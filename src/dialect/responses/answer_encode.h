// Canonical answer events written as OpenAI Responses answers: a whole
// `response` object, or the streamed events, each frame one event's JSON
// (its "type" names it) with its sequence_number, output_index, item_id and
// content_index as OpenAI numbers them. Called by the full-mode path for a
// "responses" client.
//
// Errors. A failure before the answer began is written as OpenAI writes a
// refused request: whole, the error object {"error": {"message", "type",
// "param", "code"}}; streamed, an `error` event {"type": "error", "code",
// "message", "param"}. A failure after it began is a `response` with status
// "failed" and its error {"code", "message"} (streamed: response.failed).
// What a caller needs beyond the API's own members travels in one extra
// member that strict clients of the API ignore:
//     "divavo": {"status_code": <HTTP status, 0 when the transfer failed>,
//                "retry_after": <seconds, when the provider gave it>}
// at the top of the error object, the error event or the response.failed
// event (the object a client reads first).
//
// Usage: input_tokens counts every input token (uncached, cache reads and
// cache writes), input_tokens_details.cached_tokens the cache reads,
// output_tokens_details.reasoning_tokens the reasoning. Reasoning goes out
// as a reasoning item with one summary part and, when the provider signed
// it, its encrypted_content; redacted reasoning has no Responses form.
#pragma once

#include "dialect/canonical_chat.h"

#include <cstdint>
#include <string>
#include <vector>

struct json_object;

namespace dialect::responses {

std::string encode_answer(const canonical::events& events);

class stream_encoder {
public:
    void take(const canonical::event& e, std::vector<std::string>* frames);

    // The answer so far as one JSON text, as encode_answer() writes it.
    std::string whole_text();

private:
    enum class item_kind : unsigned char { message, reasoning, function_call };
    struct output_item {
        item_kind kind = item_kind::message;
        std::string id;
        std::string text;       // message text, reasoning summary
        std::string encrypted;  // reasoning: encrypted_content
        std::string call_id, name, arguments;
        int call_index = -1;
        bool part_open = false;  // message: content part added; reasoning: summary part added
        bool done = false;
    };

    void start(const canonical::event* e);
    void emit(json_object* event);  // takes ownership
    json_object* item_object(const output_item& item, bool whole) const;
    json_object* response_object(const char* status) const;
    json_object* error_object(const canonical::event& e) const;
    output_item& open_text_item(item_kind kind);
    output_item& call_item(int index);
    void add_arguments(output_item& item, const std::string& fragment);
    void close(output_item& item);
    void close_text_item();
    void close_all();
    void finish(const canonical::event& e);
    void fail(const canonical::event& e);

    std::vector<std::string>* frames_ = nullptr;  // null: only the whole answer is kept
    std::string id_, model_;
    int64_t created_at_ = 0;
    int64_t sequence_ = 0;
    std::vector<output_item> items_;
    int open_text_ = -1;  // the message or reasoning item being written
    canonical::usage counts_;
    bool counted_ = false;
    bool started_ = false;
    bool ended_ = false;
    std::string end_status_;  // "completed", "incomplete", "failed"
    std::string incomplete_reason_;
    canonical::event failure_;
};

}  // namespace dialect::responses
