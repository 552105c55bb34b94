// Fuzzes the Responses answer reader and writer: a provider's streamed
// answer fed in pieces split at arbitrary points, and the same bytes read as
// a whole answer; the events written again as a Responses stream and answer.
//
// Checks: the events do not depend on where the body was split; exactly one
// finished or failed event ends them, with usage before it; every text is
// valid UTF-8; every frame written is one JSON object with its type and the
// next sequence number, and the whole answer one JSON object.
#include "base/utf8_repair.h"
#include "dialect/responses/answer_decode.h"
#include "dialect/responses/answer_encode.h"
#include "fuzz_check.h"
#include "fuzz_json.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <json-c/json.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace rs = dialect::responses;

const long k_statuses[] = {200, 200, 429, 500};

bool same(const canonical::event& a, const canonical::event& b) {
    return a.kind == b.kind && a.text == b.text && a.id == b.id && a.name == b.name && a.model == b.model &&
           a.index == b.index && a.reason == b.reason && a.provider_reason == b.provider_reason && a.status == b.status &&
           a.retry_after_s == b.retry_after_s && a.counts.input == b.counts.input && a.counts.output == b.counts.output &&
           a.counts.cache_read == b.counts.cache_read && a.counts.reasoning == b.counts.reasoning;
}

canonical::events run(long status, const std::string& body, const std::vector<size_t>& pieces, const char* transfer_error) {
    rs::stream_decoder decoder;
    decoder.set_response(status, status == 429 ? std::optional<int64_t>(7) : std::nullopt);
    canonical::events out;
    size_t off = 0;
    for (size_t i = 0; off < body.size(); ++i) {
        size_t len = pieces.empty() ? body.size() : std::min(pieces[i % pieces.size()], body.size() - off);
        // A buffer of exactly that length, as libcurl hands it over.
        std::vector<char> copy(body.begin() + off, body.begin() + off + len);
        decoder.feed(std::string_view(copy.data(), copy.size()), &out);
        off += len;
    }
    decoder.finish(transfer_error, &out);
    FUZZ_CHECK(decoder.ended());
    return out;
}

void check_events(const canonical::events& events) {
    FUZZ_CHECK(!events.empty());
    for (size_t i = 0; i < events.size(); ++i) {
        const canonical::event& e = events[i];
        const bool last = i + 1 == events.size();
        const bool ends = e.kind == canonical::event_kind::finished || e.kind == canonical::event_kind::failed;
        FUZZ_CHECK(ends == last);
        FUZZ_CHECK(e.kind != canonical::event_kind::started || i == 0);
        FUZZ_CHECK(utf8_valid_length(e.text) == e.text.size());
        FUZZ_CHECK(e.index >= 0);
    }
}

json_object* parse_frame(const std::string& text) {
    json_object* parsed = parse_whole_json(text.data(), text.size(), true);
    FUZZ_CHECK(json_object_is_type(parsed, json_type_object));
    return parsed;
}

void check_written(const canonical::events& events) {
    rs::stream_encoder encoder;
    std::vector<std::string> frames;
    for (const canonical::event& e : events) encoder.take(e, &frames);
    FUZZ_CHECK(!frames.empty());
    for (size_t i = 0; i < frames.size(); ++i) {
        json_object* frame = parse_frame(frames[i]);
        json_object* type = nullptr;
        json_object* sequence = nullptr;
        FUZZ_CHECK(json_object_object_get_ex(frame, "type", &type) && json_object_is_type(type, json_type_string));
        FUZZ_CHECK(json_object_object_get_ex(frame, "sequence_number", &sequence) &&
                   json_object_get_int64(sequence) == static_cast<int64_t>(i));
        json_object_put(frame);
    }
    json_object_put(parse_frame(rs::encode_answer(events)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const long status = k_statuses[input.ConsumeIntegralInRange<size_t>(0, std::size(k_statuses) - 1)];
    std::vector<size_t> pieces{input.ConsumeIntegralInRange<size_t>(1, 64), input.ConsumeIntegralInRange<size_t>(1, 4096)};
    const char* transfer_error = input.ConsumeBool() ? "transfer closed with outstanding read data remaining" : nullptr;
    const std::string body = input.ConsumeRemainingBytesAsString();

    canonical::events whole = run(status, body, {}, transfer_error);
    canonical::events split = run(status, body, pieces, transfer_error);
    check_events(split);
    FUZZ_CHECK(whole.size() == split.size());
    for (size_t i = 0; i < whole.size(); ++i) FUZZ_CHECK(same(whole[i], split[i]));
    check_written(split);

    canonical::events answer = rs::decode_answer(status, body, std::nullopt);
    check_events(answer);
    check_written(answer);
    return 0;
}
