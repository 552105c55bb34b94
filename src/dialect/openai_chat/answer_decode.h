// An OpenAI-compatible server's answer read into canonical events: a whole
// chat.completion, or its stream of chat.completion.chunk events. Reasoning
// comes as `reasoning_content` (vLLM, llama.cpp, Ollama, DeepSeek) or
// OpenRouter's `reasoning`; usage as `usage` with its details, or Ollama's
// own top-level counts. Called by the full-mode answer path.
//
// Every answer gives `started` first (unless it fails at once) and ends with
// exactly one `finished` or `failed`, the usage before it. A failed event's
// text is the provider's message (repaired UTF-8, cut to 1007 bytes so that
// "Provider error: " and it fit today's error replies) or libcurl's error
// text with status 0. Running out of memory throws std::bad_alloc.
#pragma once

#include "dialect/canonical_chat.h"
#include "dialect/sse_parser.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct json_object;

namespace dialect::openai_chat {

// A whole answer: a status of 400 or more, an "error" member or a body that
// holds no choices[0].message gives a lone `failed`.
canonical::events decode_answer(long http_status, std::string_view body, std::optional<int64_t> retry_after_s);
// The same for Ollama's row, whose own top-level counts win over "usage"
// when it gives both.
canonical::events decode_ollama_answer(long http_status, std::string_view body, std::optional<int64_t> retry_after_s);

// The counts of a chunk or answer, as the provider gave them, until the end
// makes canonical usage of them (prompt_tokens counts the cached ones).
struct reported_usage {
    std::optional<int64_t> prompt, completion, cached, reasoning;
    std::optional<int64_t> ollama_prompt, ollama_completion;
    bool ollama_counts_first = false;  // Ollama's row: its own counts, when both are there, over "usage"
    void merge(json_object* answer);
    bool empty() const;
    canonical::usage totals() const;
};

// A streamed answer, fed the body in whatever pieces the transfer gives:
//   decoder.set_response(status, retry_after);   once the headers are in
//   decoder.feed(bytes, &events);                 for every piece
//   decoder.finish(ok ? nullptr : error_text, &events);
// The events do not depend on where the pieces were cut. Once ended(),
// further calls add nothing. A stream that stops before "[DONE]" fails.
class stream_decoder {
public:
    explicit stream_decoder(bool ollama_counts_first = false) { usage_.ollama_counts_first = ollama_counts_first; }
    void set_response(long http_status, std::optional<int64_t> retry_after_s);
    void feed(std::string_view bytes, canonical::events* out);
    void finish(const char* transfer_error, canonical::events* out);
    bool ended() const { return ended_; }

private:
    struct call_slot {
        std::string id;
        std::string name;
        int index = -1;  // ours, given when its tool_call_start is: calls are numbered in the order they start
    };

    void take_event(std::string_view name, std::string_view data, canonical::events* out);
    void take_chunk(json_object* chunk, canonical::events* out);
    void take_tool_calls(json_object* calls, canonical::events* out);
    void start_call(call_slot* call, canonical::events* out);
    void fail(long status, std::string_view message, std::optional<int64_t> retry_after_s, canonical::events* out);
    void fail_with_error_event(json_object* parsed, std::string_view data, canonical::events* out);
    void end_with_answer(canonical::events* out);
    void end_at_close(canonical::events* out);
    void keep_raw(std::string_view bytes);

    long http_status_ = 200;
    std::optional<int64_t> retry_after_s_;
    uint64_t body_len_ = 0;
    sse_parser events_;
    bool saw_event_ = false;
    bool started_ = false;
    bool ended_ = false;
    std::string raw_;  // the body's start while it shows no event, or an error body
    bool raw_cut_ = false;
    std::optional<std::string> provider_reason_;
    reported_usage usage_;
    std::vector<call_slot> calls_;  // in the order they first showed
    int calls_started_ = 0;
    std::map<int64_t, size_t> slot_of_index_;  // the provider's index to ours
};

}  // namespace dialect::openai_chat
