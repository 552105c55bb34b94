// What a client asks for, decided once by routing and read by everyone after
// it (body, transfer, completion, relay, journal).
#pragma once

enum class request_kind : unsigned char {
    chat,        // a conversation: counted in the ledger and journaled
    model_list,  // the provider's model names (wins over "command" when both are asked)
    command,     // passed through to the provider, the answer passed back
};
