// Fuzzes the OpenAI-compatible whole-answer decoder: any body under any
// status gives events that end once (see openai_chat_events.h); a status of
// 400 or more gives a lone failure with that status and the Retry-After.
#include "dialect/openai_chat/answer_decode.h"
#include "openai_chat_events.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

namespace {
const long k_statuses[] = {200, 200, 201, 400, 429, 500, 503};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const long status = k_statuses[input.ConsumeIntegralInRange<size_t>(0, std::size(k_statuses) - 1)];
    const std::string body = input.ConsumeRemainingBytesAsString();

    canonical::events events = dialect::openai_chat::decode_answer(status, body, 9);
    check_answer_events(events);
    if (status >= 400) {
        FUZZ_CHECK(events.size() == 1 && events[0].kind == canonical::event_kind::failed);
        FUZZ_CHECK(events[0].status == status && events[0].retry_after_s == 9);
    }
    return 0;
}
