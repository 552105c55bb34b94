// A streamed full-mode chat answer, read as it arrives: the provider's
// server-sent events in, the client's frames out. Each event gives zero or
// more frames, in json-c's compact form:
//   {"delta": "text"}
//   {"reasoning": "text"}  (the model's thinking, when the provider sends it)
//   {"tool_call": {"index": I, "id": "...", "name": "...", "arguments": "fragment"}}
//     (id and name on a call's first frame only)
// and the stream ends with exactly one last frame: the full reply (see
// full_reply.h) once the provider's final event has come, or the error reply.
// A stream that stops before its final event is an error, never an answer.
//
// The daemon keeps one per streamed chat:
//   chat_stream stream(row->dialect);
//   on the first body byte:   stream.set_response(http_status, retry_after);
//   in the write callback:    step = stream.feed(bytes, len, &frames);  queue frames; on failed, abort
//   when libcurl is done:     step = stream.finish(ok ? nullptr : error_text, &frames);  queue frames
// Once step() is no longer `open` the last frame has been given and further
// calls add nothing. answer() and failure() then hold what the ledger and the
// journal record (ledger_tokens_of(answer()), answer().content, failure().error).
#pragma once

#include "transfer/answer_stream.h"
#include "transfer/full_reply.h"
#include "transfer/sse_parser.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct json_object;

class chat_stream final : public answer_stream {
public:
    explicit chat_stream(provider_dialect dialect) noexcept;

    void set_response(long http_status, std::optional<int64_t> retry_after_s) noexcept override;
    stream_step feed(const char* bytes, size_t len, std::vector<std::string>* frames) noexcept override;
    stream_step finish(const char* transfer_error, std::vector<std::string>* frames) noexcept override;

private:
    struct tool_slot {
        bool started = false;  // its first frame has gone out
        bool id_sent = false;
        bool name_sent = false;
        std::string start_input;  // Anthropic: the tool_use block's own input, used when no fragment comes
    };

    void take_event(const sse_event& event, std::vector<std::string>* frames);
    void take_openai_chunk(json_object* chunk, std::vector<std::string>* frames);
    void take_openai_tool_calls(json_object* calls, std::vector<std::string>* frames);
    void take_anthropic_event(json_object* event, std::vector<std::string>* frames);
    void take_anthropic_block_start(json_object* event, std::vector<std::string>* frames);
    void take_anthropic_block_delta(json_object* event, std::vector<std::string>* frames);
    void take_anthropic_block_stop(json_object* event, std::vector<std::string>* frames);
    void complete_tool_input(size_t slot, std::vector<std::string>* frames);

    void add_text(std::string_view text, std::vector<std::string>* frames);
    void add_reasoning(std::string_view text, std::vector<std::string>* frames);
    void add_piece(std::string_view text, std::string_view head, std::string* whole,
                   std::vector<std::string>* frames);
    size_t add_tool_call();
    void add_arguments(size_t slot, std::string_view fragment, std::vector<std::string>* frames);
    void tool_call_frame(size_t slot, std::string_view arguments, std::vector<std::string>* frames);
    void end_with_answer(std::vector<std::string>* frames);  // at the final event
    void end_with_failure(full_failure failure, std::vector<std::string>* frames);
    void end_with_error_event(json_object* parsed, std::string_view data, std::vector<std::string>* frames);
    void end_at_close(std::vector<std::string>* frames);
    void keep_raw(std::string_view bytes);

    provider_dialect dialect_;
    long http_status_ = 200;
    std::optional<int64_t> retry_after_s_;

    sse_parser events_;
    bool saw_event_ = false;
    std::string raw_;  // the body's start while it shows no event, or an error body
    bool raw_cut_ = false;

    std::optional<std::string> provider_reason_;
    std::vector<tool_slot> slots_;               // beside answer_.tool_calls
    std::map<int64_t, size_t> slot_of_index_;    // the provider's index (or Anthropic block) to ours
    anthropic_counts anthropic_counts_;
};
