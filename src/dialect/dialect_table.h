// The dialect table: one row of operations per provider dialect and one per
// client format, so that the full-mode answer path asks the table and never
// branches on a dialect itself. A sketch of the shape for now: the rows are
// declared here and filled in, one per codec folder, when the answer path
// is wired to them.
//
// A chat goes through two rows:
//   client row .decode_request      the client's request text  -> canonical::chat_request
//   provider row .encode_request    canonical::chat_request     -> the provider's body
//   provider row .decode_answer     a whole answer              -> canonical::events
//     or .new_stream_decoder()      the provider's event stream -> canonical::events, piece by piece
//   client row .encode_answer       canonical::events           -> the whole reply
//     or .new_stream_encoder()      each canonical::event       -> the client's frames
// The catalogue names each provider row's dialect; a request's "format"
// names its client row (absent: divavo's own frames, whose requests are
// OpenAI chat-completions requests, so that row reuses that decoder). Where
// both ends speak one format the request passes through and only the answer
// goes through canonical events. Adding a wire format is a folder under
// src/dialect/ and a row here.
#pragma once

#include "dialect/canonical_chat.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class provider_dialect : unsigned char;

namespace dialect {

// A provider's streamed answer read into events; each codec's
// stream_decoder stands behind one.
class answer_stream_decoder {
public:
    virtual ~answer_stream_decoder() = default;
    virtual void set_response(long http_status, std::optional<int64_t> retry_after_s) = 0;
    virtual void feed(std::string_view bytes, canonical::events* out) = 0;
    virtual void finish(const char* transfer_error, canonical::events* out) = 0;  // null: libcurl reported success
    virtual bool ended() const = 0;
};

// Events written as a client's frames; each codec's stream_encoder stands behind one.
class answer_stream_encoder {
public:
    virtual ~answer_stream_encoder() = default;
    virtual void take(const canonical::event& e, std::vector<std::string>* frames) = 0;
};

struct provider_row {
    std::string (*encode_request)(const canonical::chat_request& request, std::string_view model);
    canonical::events (*decode_answer)(long http_status, std::string_view body, std::optional<int64_t> retry_after_s);
    std::unique_ptr<answer_stream_decoder> (*new_stream_decoder)();
};

enum class client_format : unsigned char { frames, openai_chat, anthropic, responses };

struct client_row {
    bool (*decode_request)(std::string_view json, canonical::chat_request* out, std::string* error);
    std::string (*encode_answer)(const canonical::events& events);
    std::unique_ptr<answer_stream_encoder> (*new_stream_encoder)();
};

// The row of an HTTP provider's dialect (openai, anthropic, ollama).
const provider_row& provider_row_for(provider_dialect dialect);

// The format a request's "format" names: absent is `frames`; nullopt for a
// name the daemon does not know.
std::optional<client_format> client_format_named(std::optional<std::string_view> name);
const client_row& client_row_for(client_format format);

}  // namespace dialect
