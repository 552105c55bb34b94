// The answers of the opt-in request kinds (provider/other_kinds.h): an
// embeddings object passed on as the provider sent it, without a parse of
// its vectors and in the very buffer libcurl filled, or a token count; and
// their error replies. The transfer engine and completion call it.
#pragma once

#include "client/client_conn.h"

typedef void CURL;

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The largest answer kept for these kinds (512 MiB): 2,048 vectors of 3,072
// numbers written as JSON text come to about 80 MB.
inline constexpr uint64_t k_max_vectors_len = 512ull << 20;

// Has libcurl hand the answer's body to the record's response buffer, kept
// after 4 free bytes where the reply frame's length goes, so that the
// buffer becomes the frame itself. The buffer is sized once from the
// answer's Content-Length when it has one: grown by doubling, a large
// answer would be copied, and held twice for a moment, as it passes the
// size from which the allocator maps its blocks.
void configure_other_kind_answer(client_conn& conn, CURL* easy);

// {"error": text, "status_code": N, "divavo": {"status_code": N,
// "retry_after": S (when known)}}; status 0: the provider could not be
// reached. A provider's words come as provider_failure() made them.
std::string other_kind_error(long status, std::string_view text, std::optional<int64_t> retry_after_s);

// {"input_tokens": N}, with "divavo": {"estimate": true} for an estimate.
std::string input_tokens_reply(uint64_t tokens, bool estimate);

// The usage an embeddings answer reports: the members of its top-level
// "usage" found without reading its vectors; nullopt when the body is not
// one JSON object. `vectors` counts the "data" elements when asked for.
struct embeddings_facts {
    bool has_data = false;
    std::optional<int64_t> prompt_tokens;
    std::string_view error;  // the "error" member's JSON text, if any
    size_t vectors = 0;
};
std::optional<embeddings_facts> read_embeddings_answer(std::string_view body, bool count_vectors);

// The count in a tokenizer's answer: Anthropic's "input_tokens", vLLM's
// "count", or the length of llama.cpp's "tokens"; nullopt without one.
std::optional<int64_t> counted_tokens(std::string_view body);

// A finished (or failed) transfer of these kinds, answered; its handle is gone.
void answer_other_kind(conn_owner conn, bool transfer_ok, long http_status) noexcept;
