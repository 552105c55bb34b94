// Fuzzes the reading of Anthropic's event streams into canonical events: the
// body delivered in pieces split at arbitrary points, against the same body
// in one piece, with the transfer ending well or failing.
//
// Checks: the events do not depend on where the body was split; the answer
// ends with exactly one finished or failed event, last, and nothing comes
// after it; started comes first and once; every text is valid UTF-8; calls
// are numbered in order and their arguments follow their start.
#include "anthropic_checks.h"
#include "dialect/anthropic/answer_decode.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

const long k_statuses[] = {200, 200, 200, 429};

// Feeds the body in pieces whose sizes cycle through `pieces` (empty: whole).
canonical::events run(long status, const std::string& body, const std::vector<size_t>& pieces,
                      const char* transfer_error) {
    dialect::anthropic::stream_decoder decoder;
    decoder.set_response(status, status >= 400 ? std::optional<int64_t>(7) : std::nullopt);
    canonical::events out;
    size_t off = 0;
    for (size_t i = 0; off < body.size(); ++i) {
        size_t len = pieces.empty() ? body.size() : std::min(pieces[i % pieces.size()], body.size() - off);
        // A buffer of exactly that length, as libcurl hands it over.
        std::vector<char> copy(body.begin() + off, body.begin() + off + len);
        decoder.feed(std::string_view(copy.data(), copy.size()), &out);
        off += len;
        if (decoder.ended()) FUZZ_CHECK(!out.empty());
    }
    const size_t before_finish = out.size();
    const bool ended = decoder.ended();
    decoder.finish(transfer_error, &out);
    FUZZ_CHECK(decoder.ended());
    if (ended) FUZZ_CHECK(out.size() == before_finish);
    return out;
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
    check_same_events(at_once, in_pieces);
    if (status >= 400 && transfer_error == nullptr) FUZZ_CHECK(in_pieces.size() == 1 && in_pieces[0].status == status);
    return 0;
}
