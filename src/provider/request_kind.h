// What a client asks for, decided once by routing and read by everyone after
// it (body, transfer, completion, relay, journal).
#pragma once

enum class request_kind : unsigned char {
    chat,        // a conversation: counted in the ledger and journaled
    model_list,  // the provider's model names (wins over "command" when both are asked)
    command,     // passed through to the provider, the answer passed back
    // Opt-in kinds, asked for with a "kind" member (provider/other_kinds.h):
    embeddings,    // vectors for the inputs: counted in the ledger and journaled
    count_tokens,  // the input tokens of an Anthropic Messages request: neither counted nor journaled
};

// Kinds whose answer the completion of other kinds (provider/other_kinds.h) writes.
inline bool is_other_kind(request_kind kind) {
    return kind == request_kind::embeddings || kind == request_kind::count_tokens;
}
