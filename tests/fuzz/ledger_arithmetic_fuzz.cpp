// Fuzzes the usage ledger's arithmetic on images another program (or a
// damaged disk) may have left in the file: any count, names without a
// terminator, totals at their limits.
//
// The first 2320 bytes of the input are the image (zero-padded when shorter);
// the rest is a series of additions (provider name, tokens in and out,
// latency). The image lives in a heap block of exactly the ledger's size, so
// AddressSanitizer reports any access past it.
//
// Checks: preparing keeps a ledger with the right tag and resets anything
// else; an addition changes the provider count and one record at most,
// never lets the count pass 32 and counts the request.
#include "fuzz_check.h"
#include "usage/usage.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// The file layout, written out here on its own so the target checks the
// ledger against an independent description of it.
constexpr size_t k_ledger_header_size = 16;
constexpr size_t k_ledger_record_size = 72;
constexpr uint32_t k_ledger_max_records = 32;
constexpr size_t k_ledger_size = k_ledger_header_size + k_ledger_record_size * k_ledger_max_records;
constexpr uint64_t k_ledger_magic = 0x000000025641534Bull;  // "KSAV", then version 2
constexpr size_t k_count_at = 8;
constexpr size_t k_requests_at = 32;  // inside a record

uint64_t load64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
uint32_t load32(const unsigned char* p) {
    return static_cast<uint32_t>(load64(p) & 0xffffffffu);
}

size_t record_offset(size_t index) { return k_ledger_header_size + k_ledger_record_size * index; }

// The record an addition may touch: the first in use whose name matches, else
// the next free one (or none when the table is full).
std::optional<size_t> touched_record(const unsigned char* image, const std::string& name) {
    uint32_t count = load32(image + k_count_at);
    uint32_t in_use = count > k_ledger_max_records ? k_ledger_max_records : count;
    for (uint32_t i = 0; i < in_use; ++i)
        if (strncmp(reinterpret_cast<const char*>(image + record_offset(i)), name.c_str(), 15) == 0) return i;
    if (in_use == k_ledger_max_records) return std::nullopt;
    return in_use;
}

void check_one_addition(unsigned char* ledger, const std::string& name, uint64_t tokens_in, uint64_t tokens_out,
                        uint64_t latency_ms) {
    std::vector<unsigned char> before(ledger, ledger + k_ledger_size);
    std::optional<size_t> touched = touched_record(before.data(), name);
    ledger_add(ledger, name.c_str(), tokens_in, tokens_out, latency_ms);

    // Outside the count field and the touched record nothing may change.
    const size_t record_start = touched ? record_offset(*touched) : k_ledger_size;
    const size_t record_end = touched ? record_offset(*touched + 1) : k_ledger_size;
    auto same = [&](size_t from, size_t to) {
        return from >= to || memcmp(ledger + from, before.data() + from, to - from) == 0;
    };
    FUZZ_CHECK(same(0, k_count_at) && same(k_count_at + 4, record_start) && same(record_end, k_ledger_size));
    uint32_t count_before = load32(before.data() + k_count_at);
    uint32_t count_after = load32(ledger + k_count_at);
    if (count_after != count_before) FUZZ_CHECK(count_after == count_before + 1 && count_after <= k_ledger_max_records);
    if (!touched) return;
    const unsigned char* record = ledger + record_offset(*touched);
    uint64_t requests_before = *touched < count_before ? load64(before.data() + record_offset(*touched) + k_requests_at) : 0;
    FUZZ_CHECK(load64(record + k_requests_at) == requests_before + 1);
    FUZZ_CHECK(strncmp(reinterpret_cast<const char*>(record), name.c_str(), 15) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    std::vector<unsigned char> image = input.ConsumeBytes<unsigned char>(k_ledger_size);
    image.resize(k_ledger_size, 0);
    std::unique_ptr<unsigned char[]> ledger(new unsigned char[k_ledger_size]);
    memcpy(ledger.get(), image.data(), k_ledger_size);

    ledger_prepare(ledger.get());
    FUZZ_CHECK(load64(ledger.get()) == k_ledger_magic);
    if (load64(image.data()) == k_ledger_magic) {
        FUZZ_CHECK(memcmp(ledger.get(), image.data(), k_ledger_size) == 0);
    } else {
        for (size_t at = 8; at < k_ledger_size; ++at) FUZZ_CHECK(ledger[at] == 0);
    }

    for (int additions = 0; additions < 64 && input.remaining_bytes() > 0; ++additions) {
        // The daemon passes catalogue names; longer ones show the 15-byte cut.
        std::string name = input.ConsumeRandomLengthString(24);
        name.resize(strnlen(name.c_str(), name.size()));
        uint64_t tokens_in = input.ConsumeIntegral<uint64_t>();
        uint64_t tokens_out = input.ConsumeIntegral<uint64_t>();
        uint64_t latency_ms = input.ConsumeIntegral<uint64_t>();
        check_one_addition(ledger.get(), name, tokens_in, tokens_out, latency_ms);
    }
    return 0;
}
