// The canonical chat: what every wire format's request and answer mean, as
// plain C++ values. A codec reads its format into these and writes these out
// in its format; nothing here knows any format's JSON. Members that a format
// has and no other does stay out: a codec that meets one says so (a --debug
// line naming the member) and drops it, unless both ends speak that format,
// where the request passes through untouched and never comes here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace canonical {

// A prompt-caching mark on a part, a tool or the system text (Anthropic's
// cache_control {"type": "ephemeral", "ttl": ...}).
struct cache_mark {
    std::string ttl;  // empty: the provider's default
};

enum class part_kind : unsigned char {
    text,
    image,        // media_type + data (base64) or url
    document,     // media_type + data (base64), url, or text; title
    tool_call,    // id, name, arguments (JSON text) — an assistant's call
    tool_result,  // id (the call's), content (its parts: text, image), is_error
    reasoning,    // text (the model's thinking, may be empty), signature
    redacted_reasoning,  // data: the provider's opaque text, handed back as it came
};

struct part {
    part_kind kind = part_kind::text;
    std::string text;        // text, reasoning, a document's text
    std::string id;          // tool_call / tool_result: the call's id
    std::string name;        // tool_call: the tool's name
    std::string arguments;   // tool_call: JSON text as the model wrote it
    std::string media_type;  // image, document ("image/png", "application/pdf", "text/plain")
    std::string data;        // image, document: base64; redacted_reasoning: the opaque data
    std::string url;         // image, document: a URL source instead of data
    std::string title;       // document
    std::string signature;   // reasoning: the provider's signature over it
    bool is_error = false;   // tool_result
    std::vector<part> content;  // tool_result: what the tool gave back
    std::optional<cache_mark> cache;
};

enum class role : unsigned char { user, assistant };

// One turn. Tool results travel as tool_result parts of a user turn, the way
// Anthropic and Responses have them; OpenAI's tool messages map onto that.
struct message {
    role who = role::user;
    std::vector<part> parts;
};

struct tool {
    std::string name;
    std::string description;
    std::string parameters;  // JSON Schema as JSON text; "{}" when none given
    std::optional<cache_mark> cache;
};

struct tool_choice {
    enum class kind : unsigned char { automatic, none, required, named } how = kind::automatic;
    std::string name;              // named
    bool parallel_calls = true;    // false: at most one call a turn
};

// How much the model may think: an effort (OpenAI's "low", "medium",
// "high", "minimal") or a token budget (Anthropic); a codec maps one onto
// the other with reasoning_budget_for() / reasoning_effort_for().
struct reasoning_request {
    std::string effort;
    std::optional<int64_t> budget_tokens;
    bool enabled = true;  // false: thinking explicitly off
};

struct options {
    std::optional<int64_t> max_tokens;
    std::vector<std::string> stop;
    std::optional<double> temperature;
    std::optional<double> top_p;
    std::optional<int64_t> top_k;
    std::optional<int64_t> seed;
    std::optional<reasoning_request> reasoning;
    std::string response_format;  // JSON text of a JSON-schema / json_object request; empty: plain text
    std::string user;             // an end-user id (OpenAI "user", Anthropic metadata.user_id)
    bool store = false;           // the client asked the provider to keep the answer (Responses "store")
};

struct chat_request {
    std::string model;                // empty: the row's default
    std::vector<part> system;         // system / developer text, with cache marks
    std::vector<message> messages;
    std::vector<tool> tools;
    std::optional<tool_choice> choice;
    options opts;
    bool stream = false;
};

// ---- The answer: a sequence of events ------------------------------------

// Token classes, never folded into one another. input excludes what was read
// from or written to the cache; a codec whose format counts them in its
// input total adds them back when it writes (OpenAI's prompt_tokens), and
// takes them out when it reads.
struct usage {
    std::optional<int64_t> input;        // uncached input tokens
    std::optional<int64_t> output;       // every output token, reasoning included
    std::optional<int64_t> cache_read;
    std::optional<int64_t> cache_write;
    std::optional<int64_t> reasoning;    // of output, those spent thinking
};

enum class finish : unsigned char { stop, length, tool_calls, content_filter, refusal };

enum class event_kind : unsigned char {
    started,            // id, model: the answer has begun (first event)
    text_delta,         // text
    reasoning_delta,    // text
    reasoning_signature,  // text: the signature of the reasoning just given
    redacted_reasoning,   // text: opaque data
    tool_call_start,    // index, id, name; text: arguments that came with the start (may be
                        // empty), e.g. OpenAI's first fragment, so they stay in the call's first frame
    tool_call_arguments,  // index, text: a fragment of the arguments' JSON text
    usage_report,       // counts (merged into what came before: later wins per class)
    finished,           // reason, provider_reason
    failed,             // status, text (the provider's message), retry_after_s
};

struct event {
    event_kind kind = event_kind::text_delta;
    std::string text;
    std::string id;
    std::string name;
    std::string model;
    int index = 0;  // tool calls: 0, 1, ... in the order they started
    usage counts;
    finish reason = finish::stop;
    std::string provider_reason;  // the provider's own word ("end_turn", "stop", ...)
    std::string stop_sequence;    // finished: the stop sequence that ended it, when the provider names it
    long status = 0;              // failed: the HTTP status, 0 when the transfer failed
    // failed: the answer's own HTTP status where `status` was read from its
    // error's type instead (an error object sent with 200); divavo's frames
    // have always given the HTTP status.
    std::optional<long> answer_status;
    std::optional<int64_t> retry_after_s;
    bool came_whole = false;      // started: a whole answer came where a stream was asked for
    bool fragment_follows = false;  // tool_call_start: the next event is the fragment the provider sent with it
};

using events = std::vector<event>;

}  // namespace canonical
