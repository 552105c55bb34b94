#include "dialect/dialect_table.h"

#include "dialect/anthropic/answer_decode.h"
#include "dialect/anthropic/answer_encode.h"
#include "dialect/anthropic/full_request.h"
#include "dialect/anthropic/plain.h"
#include "dialect/anthropic/request_decode.h"
#include "dialect/anthropic/request_encode.h"
#include "dialect/frames/answer_encode.h"
#include "dialect/openai_chat/answer_decode.h"
#include "dialect/openai_chat/answer_encode.h"
#include "dialect/openai_chat/full_request.h"
#include "dialect/openai_chat/plain.h"
#include "dialect/openai_chat/request_decode.h"
#include "dialect/openai_chat/request_encode.h"
#include "dialect/responses/answer_decode.h"
#include "dialect/responses/answer_encode.h"
#include "dialect/responses/request_decode.h"
#include "dialect/responses/request_encode.h"
#include "provider/catalogue.h"

#include <utility>

namespace dialect {

namespace {

// A codec's stream_decoder behind the table's interface.
template <class Decoder>
class decoder_of final : public answer_stream_decoder {
public:
    template <class... Args>
    explicit decoder_of(Args&&... args) : decoder_(std::forward<Args>(args)...) {}
    void set_response(long http_status, std::optional<int64_t> retry_after_s) override {
        decoder_.set_response(http_status, retry_after_s);
    }
    void feed(std::string_view bytes, canonical::events* out) override { decoder_.feed(bytes, out); }
    void finish(const char* transfer_error, canonical::events* out) override { decoder_.finish(transfer_error, out); }
    bool ended() const override { return decoder_.ended(); }

private:
    Decoder decoder_;
};

template <class Decoder>
std::unique_ptr<answer_stream_decoder> new_decoder() {
    return std::make_unique<decoder_of<Decoder>>();
}

template <class Encoder>
class encoder_of final : public answer_stream_encoder {
public:
    template <class... Args>
    explicit encoder_of(Args&&... args) : encoder_(std::forward<Args>(args)...) {}
    void take(const canonical::event& e, std::vector<std::string>* frames) override { encoder_.take(e, frames); }

private:
    Encoder encoder_;
};

const provider_row k_openai_chat_row{
    client_format::openai_chat,
    openai_chat::encode_request,
    openai_chat::decode_answer,
    new_decoder<openai_chat::stream_decoder>,
};

const provider_row k_ollama_row{
    client_format::openai_chat,
    openai_chat::encode_request,
    openai_chat::decode_ollama_answer,
    []() -> std::unique_ptr<answer_stream_decoder> {
        return std::make_unique<decoder_of<openai_chat::stream_decoder>>(true);
    },
};

const provider_row k_anthropic_row{
    client_format::anthropic,
    anthropic::encode_request,
    anthropic::decode_answer,
    new_decoder<anthropic::stream_decoder>,
};

const provider_row k_responses_row{
    client_format::responses,
    responses::encode_request,
    responses::decode_answer,
    new_decoder<responses::stream_decoder>,
};

bool decode_openai_chat(std::string_view json, canonical::chat_request* out, std::string* error, answer_wishes* wishes) {
    openai_chat::client_wishes asked;
    if (!openai_chat::decode_request(json, out, error, &asked)) return false;
    wishes->include_usage = asked.include_usage;
    return true;
}

bool decode_anthropic(std::string_view json, canonical::chat_request* out, std::string* error, answer_wishes*) {
    return anthropic::decode_request(json, out, error);
}

bool decode_responses(std::string_view json, canonical::chat_request* out, std::string* error, answer_wishes*) {
    return responses::decode_request(json, out, error);
}

// divavo's frames: the full reply, their last frame, holds the whole text.
class frames_encoder final : public answer_stream_encoder {
public:
    void take(const canonical::event& e, std::vector<std::string>* frames) override { encoder_.take(e, frames); }
    bool keeps_text() const override { return true; }
    std::string take_text() override { return encoder_.take_content(); }

private:
    frames::stream_encoder encoder_;
};

// divavo's own frames answer OpenAI chat-completions requests.
const client_row k_frames_row{
    decode_openai_chat,
    [](const canonical::events& events, const answer_wishes&) { return frames::encode_answer(events); },
    [](const answer_wishes&) -> std::unique_ptr<answer_stream_encoder> { return std::make_unique<frames_encoder>(); },
};

const client_row k_openai_chat_client_row{
    decode_openai_chat,
    [](const canonical::events& events, const answer_wishes& wishes) {
        return openai_chat::encode_answer(events, wishes.model);
    },
    [](const answer_wishes& wishes) -> std::unique_ptr<answer_stream_encoder> {
        return std::make_unique<encoder_of<openai_chat::stream_encoder>>(wishes.include_usage, wishes.model);
    },
};

const client_row k_anthropic_client_row{
    decode_anthropic,
    [](const canonical::events& events, const answer_wishes&) { return anthropic::encode_answer(events); },
    [](const answer_wishes&) -> std::unique_ptr<answer_stream_encoder> {
        return std::make_unique<encoder_of<anthropic::stream_encoder>>();
    },
};

const client_row k_responses_client_row{
    decode_responses,
    [](const canonical::events& events, const answer_wishes&) { return responses::encode_answer(events); },
    [](const answer_wishes&) -> std::unique_ptr<answer_stream_encoder> {
        return std::make_unique<encoder_of<responses::stream_encoder>>();
    },
};

const dialect_row k_openai_dialect{
    &k_openai_chat_row, false, false,
    openai_chat::plain_chat_body, openai_chat::plain_answer_text, openai_chat::plain_token_counts, openai_chat::plain_usage,
    "data", "id",
    openai_chat::full_request_body,
};

const dialect_row k_ollama_dialect{
    &k_ollama_row, false, true,
    openai_chat::plain_chat_body, openai_chat::plain_answer_text, openai_chat::ollama_plain_token_counts,
    openai_chat::ollama_plain_usage,
    "models", "name",
    openai_chat::full_request_body,
};

const dialect_row k_anthropic_dialect{
    &k_anthropic_row, false, false,
    anthropic::plain_chat_body, anthropic::plain_answer_text, anthropic::plain_token_counts, anthropic::plain_usage,
    "data", "id",
    anthropic::full_request_body,
};

// The hosted service's bodies and answers pass through; its model list is
// the daemon's own.
const dialect_row k_hosted_dialect{
    nullptr, true, false,
    nullptr, openai_chat::plain_answer_text, openai_chat::plain_token_counts, openai_chat::plain_usage,
    "data", "id",
    nullptr,
};

// A companion gets the client's frame and answers in its own words.
const dialect_row k_companion_dialect{
    nullptr, false, false,
    nullptr, openai_chat::plain_answer_text, openai_chat::plain_token_counts, openai_chat::plain_usage,
    "data", "id",
    nullptr,
};

}  // namespace

const dialect_row& dialect_row_of(provider_dialect dialect) {
    switch (dialect) {
        case provider_dialect::openai: return k_openai_dialect;
        case provider_dialect::ollama: return k_ollama_dialect;
        case provider_dialect::anthropic: return k_anthropic_dialect;
        case provider_dialect::hosted: return k_hosted_dialect;
        case provider_dialect::companion: break;
    }
    return k_companion_dialect;
}

const provider_row* provider_row_for(provider_dialect dialect) { return dialect_row_of(dialect).chat; }

const provider_row& responses_provider_row() { return k_responses_row; }

std::optional<client_format> client_format_named(std::string_view name) {
    if (name == "openai") return client_format::openai_chat;
    if (name == "anthropic") return client_format::anthropic;
    if (name == "responses") return client_format::responses;
    return std::nullopt;
}

const client_row& client_row_for(client_format format) {
    switch (format) {
        case client_format::openai_chat: return k_openai_chat_client_row;
        case client_format::anthropic: return k_anthropic_client_row;
        case client_format::responses: return k_responses_client_row;
        case client_format::frames: break;
    }
    return k_frames_row;
}

std::string refusal_reply(client_format format, long status, std::string_view message) {
    canonical::event refused;
    refused.kind = canonical::event_kind::failed;
    refused.status = status;
    refused.text = message;
    return client_row_for(format).encode_answer(canonical::events{std::move(refused)}, answer_wishes{});
}

}  // namespace dialect
