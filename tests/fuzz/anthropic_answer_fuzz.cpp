// Fuzzes the reading of Anthropic's whole answers and error bodies into
// canonical events, under each status a provider may answer with.
//
// Checks: exactly one finished or failed event, last; started first on a
// success; an error status always fails with that status and the
// Retry-After seconds given; every text is valid UTF-8; calls are numbered
// in order and their arguments follow their start.
#include "anthropic_checks.h"
#include "dialect/anthropic/answer_decode.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

namespace {

const long k_statuses[] = {200, 200, 429, 529};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const long status = k_statuses[input.ConsumeIntegralInRange<size_t>(0, std::size(k_statuses) - 1)];
    const std::string body = input.ConsumeRemainingBytesAsString();

    canonical::events events = dialect::anthropic::decode_answer(status, body, 3);
    check_answer_events(events);
    if (status >= 400) {
        FUZZ_CHECK(events.size() == 1 && events[0].kind == canonical::event_kind::failed);
        FUZZ_CHECK(events[0].status == status && events[0].retry_after_s == 3);
    }
    return 0;
}
