// The dialect table: one row of operations per provider dialect and one per
// client format, so that the daemon asks the table and never branches on a
// dialect itself.
//
// A full-mode chat goes through two rows (a request without "format" is
// divavo's own: its request is the row's full_request_body, its answer the
// frames row's):
//   client row .decode_request      the client's request text  -> canonical::chat_request
//   provider row .encode_request    canonical::chat_request     -> the provider's body
//     (unless the row's dialect speaks the client's format: the request then
//     passes through, see provider_row::native)
//   provider row .decode_answer     a whole answer              -> canonical::events
//     or .new_stream_decoder()      the provider's event stream -> canonical::events, piece by piece
//   client row .encode_answer       canonical::events           -> the whole reply
//     or .new_stream_encoder()      each canonical::event       -> the client's frames
// The catalogue names each provider row's dialect; a request's "format"
// names its client row. Adding a wire format is a folder under src/dialect/
// and a row here.
#pragma once

#include "dialect/canonical_chat.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class provider_dialect : unsigned char;
struct json_object;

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
    // An encoder whose last frame holds the whole text keeps it anyway: the
    // answer path takes it from there once the answer has ended, rather
    // than keeping a second copy. Empty (false) for the others.
    virtual bool keeps_text() const { return false; }
    virtual std::string take_text() { return std::string(); }
};

// What a client's request asks of its own format's answer that the
// canonical chat has no place for.
struct answer_wishes {
    bool include_usage = false;  // OpenAI's stream_options.include_usage: a last chunk with the counts
    std::string model;           // the model asked for, named where the provider's answer names none
};

enum class client_format : unsigned char { frames, openai_chat, anthropic, responses };

struct provider_row {
    // The client format whose requests this dialect takes as they are: such
    // a request passes through (without the daemon's own members) rather
    // than through the canonical chat.
    client_format native;
    std::string (*encode_request)(const canonical::chat_request& request, std::string_view model);
    canonical::events (*decode_answer)(long http_status, std::string_view body, std::optional<int64_t> retry_after_s);
    std::unique_ptr<answer_stream_decoder> (*new_stream_decoder)();
};

struct client_row {
    // False: the text is no request of the format, `error` the message of its 400.
    bool (*decode_request)(std::string_view json, canonical::chat_request* out, std::string* error,
                           answer_wishes* wishes);
    std::string (*encode_answer)(const canonical::events& events, const answer_wishes& wishes);
    std::unique_ptr<answer_stream_encoder> (*new_stream_encoder)(const answer_wishes& wishes);
};

// The row of an HTTP chat dialect (openai, ollama, anthropic); null for the
// dialects whose answers pass through untouched (hosted, companion).
const provider_row* provider_row_for(provider_dialect dialect);

// Everything else a provider dialect decides, for plain chats, model lists
// and full-mode chats that name no format. The catalogue names each row's
// dialect; the daemon asks this row, never the dialect itself.
struct dialect_row {
    const provider_row* chat;  // the full-mode codecs; null: the dialect's answers pass through
    // The hosted service: a chat's body is the client's own (without its
    // key) and its answer is relayed as it came; commands go to the
    // service's command endpoint.
    bool passes_through;
    // A local server whose address may also come from OLLAMA_HOST.
    bool reads_ollama_host;

    // A plain chat's body (the request's model, or the row's default), as
    // malloc'd text; null when memory runs out.
    char* (*plain_chat_body)(json_object* request, const char* default_model);
    // Where a plain answer keeps its text (borrowed from `parsed`), or null.
    json_object* (*plain_answer_text)(json_object* parsed);
    // A plain answer's two counts (borrowed from `parsed`), or false without both.
    bool (*plain_token_counts)(json_object* parsed, json_object** tokens_in, json_object** tokens_out);
    // A plain answer's counts by class (uncached input, output, cache reads and writes, reasoning).
    canonical::usage (*plain_usage)(json_object* parsed);
    // A model list: the array's member and each model's name in it.
    const char* model_list_member;
    const char* model_name_member;
    // divavo's own full-mode request shape (an OpenAI chat-completions
    // request) as this dialect's body, for `model`; owned by the caller.
    // Throws std::bad_alloc.
    json_object* (*full_request_body)(json_object* request, const char* model);
};

const dialect_row& dialect_row_of(provider_dialect dialect);
// The row of OpenAI's Responses endpoint, which the catalogue names beside
// its openai row.
const provider_row& responses_provider_row();

// The format a request's "format" names ("openai", "anthropic", "responses"); nullopt
// for a name the daemon does not know. A request without "format" is
// divavo's own (`frames`).
std::optional<client_format> client_format_named(std::string_view name);
const client_row& client_row_for(client_format format);

// The answer of a request refused before it reached the provider, in the
// format's error shape: a failed answer with `status` and `message`.
std::string refusal_reply(client_format format, long status, std::string_view message);

}  // namespace dialect
