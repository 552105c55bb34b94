// Fuzzes the OpenAI-compatible stream decoder: the provider's body fed in
// pieces split at arbitrary points, then the transfer's end (clean or
// failed). Checks: the events do not depend on the split; they end once and
// hold together (see openai_chat_events.h); nothing comes after the end.
#include "dialect/openai_chat/answer_decode.h"
#include "openai_chat_events.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

const long k_statuses[] = {200, 200, 429, 500};

// Feeds the body in pieces whose sizes cycle through `pieces` (empty: whole).
canonical::events run(long status, const std::string& body, const std::vector<size_t>& pieces,
                      const char* transfer_error) {
    dialect::openai_chat::stream_decoder decoder;
    decoder.set_response(status, status == 429 ? std::optional<int64_t>(7) : std::nullopt);
    canonical::events events;
    size_t off = 0;
    for (size_t i = 0; off < body.size(); ++i) {
        size_t len = pieces.empty() ? body.size() : std::min(pieces[i % pieces.size()], body.size() - off);
        // A buffer of exactly that length, as libcurl hands it over.
        std::vector<char> copy(body.begin() + off, body.begin() + off + len);
        decoder.feed(std::string_view(copy.data(), copy.size()), &events);
        off += len;
    }
    decoder.finish(transfer_error, &events);
    FUZZ_CHECK(decoder.ended());
    const size_t ended_with = events.size();
    decoder.feed("data: [DONE]\n\n", &events);
    decoder.finish(nullptr, &events);
    FUZZ_CHECK(events.size() == ended_with);
    return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const long status = k_statuses[input.ConsumeIntegralInRange<size_t>(0, std::size(k_statuses) - 1)];
    std::vector<size_t> pieces{input.ConsumeIntegralInRange<size_t>(1, 64), input.ConsumeIntegralInRange<size_t>(1, 4096)};
    const char* transfer_error = input.ConsumeBool() ? "transfer closed with outstanding read data remaining" : nullptr;
    const std::string body = input.ConsumeRemainingBytesAsString();

    canonical::events at_once = run(status, body, {}, transfer_error);
    canonical::events in_pieces = run(status, body, pieces, transfer_error);
    check_answer_events(in_pieces);
    FUZZ_CHECK(same_events(at_once, in_pieces));
    if (status >= 400) FUZZ_CHECK(in_pieces.size() == 1 && in_pieces[0].status == (transfer_error ? 0 : status));
    return 0;
}
