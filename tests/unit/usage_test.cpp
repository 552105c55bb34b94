// Ledger arithmetic on an in-memory image, and the latency clock rule.
#include "usage/usage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Copying through memcpy lets a counter be read from any byte offset without an aligned pointer.
uint64_t load64(const unsigned char* p) {
    uint64_t v = 0;
    memcpy(&v, p, 8);  // the test host is little-endian like the file
    return v;
}

struct record_view {
    std::string name;
    uint64_t tokens_in, tokens_out, requests, total, min, max, last;
};

// Records follow a 16-byte header and take 72 bytes each: a 16-byte name, then seven 64-bit
// counters. Record 1 therefore starts at byte 88. The index is not checked, so callers must stay
// within 0 to 31.
record_view record(const std::vector<unsigned char>& ledger, int i) {
    const unsigned char* r = ledger.data() + 16 + 72 * i;
    // The 16-byte cap keeps an unterminated name from running into the counters.
    return {std::string(reinterpret_cast<const char*>(r), strnlen(reinterpret_cast<const char*>(r), 16)),
            load64(r + 16), load64(r + 24), load64(r + 32), load64(r + 40), load64(r + 48), load64(r + 56),
            load64(r + 64)};
}

// The record count is a 32-bit value at byte 8, right after the eight magic bytes.
uint32_t count(const std::vector<unsigned char>& ledger) {
    uint32_t c;
    memcpy(&c, ledger.data() + 8, 4);
    return c;
}

std::vector<unsigned char> fresh_ledger() {
    // 2320 bytes is the header plus 32 records: 16 + 32 * 72.
    std::vector<unsigned char> ledger(2320, 0);
    ledger_prepare(ledger.data());
    return ledger;
}

TEST(Ledger, PrepareWritesMagicAndWipesOtherVersions) {
    auto ledger = fresh_ledger();
    const unsigned char magic[8] = {0x4B, 0x53, 0x41, 0x56, 0x02, 0, 0, 0};
    EXPECT_EQ(memcmp(ledger.data(), magic, 8), 0);

    // A non-empty record is needed here, or a wrongly repeated wipe would leave the image
    // unchanged and go unnoticed.
    ledger_add(ledger.data(), "openai", 1, 2, 3);
    auto same = ledger;
    ledger_prepare(same.data());
    EXPECT_EQ(same, ledger);  // the right magic is used unchanged

    ledger[4] = 3;  // another version
    ledger_prepare(ledger.data());
    EXPECT_EQ(ledger, fresh_ledger());
}

TEST(Ledger, RecordsInFirstUseOrderWithLatencyStatistics) {
    auto ledger = fresh_ledger();
    ledger_add(ledger.data(), "ollama", 10, 20, 50);
    ledger_add(ledger.data(), "anthropic", 1, 2, 7);
    // Returning to the first name after another one shows that records are found by name, not just
    // by the latest position.
    ledger_add(ledger.data(), "ollama", 5, 6, 30);
    ledger_add(ledger.data(), "ollama", 0, 0, 90);
    ledger_add(ledger.data(), "anthropic", 0, 0, 0);

    ASSERT_EQ(count(ledger), 2u);
    record_view ollama = record(ledger, 0);
    EXPECT_EQ(ollama.name, "ollama");
    EXPECT_EQ(ollama.tokens_in, 15u);
    EXPECT_EQ(ollama.tokens_out, 26u);
    EXPECT_EQ(ollama.requests, 3u);
    // The total is 50 + 30 + 90, while the minimum comes from the second call and the maximum from
    // the third.
    EXPECT_EQ(ollama.total, 170u);
    EXPECT_EQ(ollama.min, 30u);
    EXPECT_EQ(ollama.max, 90u);
    EXPECT_EQ(ollama.last, 90u);
    record_view anthropic = record(ledger, 1);
    EXPECT_EQ(anthropic.min, 0u);  // a zero latency stays the minimum for good
    EXPECT_EQ(anthropic.last, 0u);
    EXPECT_EQ(anthropic.max, 7u);
}

TEST(Ledger, NamesShareARecordOnTheirFirstFifteenBytes) {
    auto ledger = fresh_ledger();
    // Both names begin with the same 15 letters, a to o, and differ only from the sixteenth byte
    // on.
    ledger_add(ledger.data(), "abcdefghijklmnoXYZ", 1, 0, 1);
    ledger_add(ledger.data(), "abcdefghijklmnoQ", 1, 0, 1);
    ASSERT_EQ(count(ledger), 1u);
    EXPECT_EQ(record(ledger, 0).name, "abcdefghijklmno");
    EXPECT_EQ(record(ledger, 0).requests, 2u);
    // Byte 15 of the stored name stays zero as its terminator.
    EXPECT_EQ(ledger[16 + 15], 0);
}

TEST(Ledger, FullTableDropsNewNamesAndKeepsCounting) {
    auto ledger = fresh_ledger();
    for (int i = 0; i < 32; ++i) ledger_add(ledger.data(), ("p" + std::to_string(i)).c_str(), 1, 1, 1);
    auto full = ledger;
    ledger_add(ledger.data(), "p32", 1, 1, 1);
    EXPECT_EQ(ledger, full);
    // p31 holds the last slot, so this also checks that the search reaches the end of a full
    // table.
    ledger_add(ledger.data(), "p31", 1, 1, 1);
    EXPECT_EQ(record(ledger, 31).requests, 2u);
    EXPECT_EQ(count(ledger), 32u);
}

TEST(Ledger, CountAboveTheTableIsReadAsFull) {
    // A mapping one page long beyond the ledger shows any stray write past byte 2320.
    std::vector<unsigned char> image(2320 + 4096, 0xEE);
    // The 0xEE fill does not match the magic, so the ledger part is wiped while the tail must keep
    // its fill.
    ledger_prepare(image.data());
    ledger_add(image.data(), "openai", 1, 1, 1);
    for (size_t i = 2320; i < image.size(); ++i) ASSERT_EQ(image[i], 0xEE);

    const uint32_t huge = 1000;
    memcpy(image.data() + 8, &huge, 4);
    ledger_add(image.data(), "openai", 1, 1, 1);      // still found among the first 32
    ledger_add(image.data(), "anthropic", 1, 1, 1);   // no room: dropped, nothing written
    EXPECT_EQ(load64(image.data() + 16 + 32), 2u);
    uint32_t stored;
    memcpy(&stored, image.data() + 8, 4);
    // The oversized count is limited only for the search and is not corrected in the image.
    EXPECT_EQ(stored, huge);
    for (size_t i = 2320; i < image.size(); ++i) ASSERT_EQ(image[i], 0xEE);
}

TEST(Latency, TruncatesTowardZero) {
    EXPECT_EQ(latency_ms_between({10, 900000000}, {12, 100000000}), 1200u);
    // The true gap is 999.5 ms, yet 1000 is expected: the seconds give 1000 and the nanosecond
    // difference, -500000, truncates to 0 ms by itself.
    EXPECT_EQ(latency_ms_between({10, 500000}, {11, 0}), 1000u);
    EXPECT_EQ(latency_ms_between({5, 0}, {5, 999999}), 0u);
}

}  // namespace
