// Fuzzes divavo-usage's reading of a ledger file it did not write: any
// length, any tag, any count, names without a terminator, totals at their
// limits; then both report forms built from what it read.
//
// Checks: a file is accepted exactly when it is long enough and tagged for
// this format; the rows are the ones the count allows (at most 32), their
// names at most 15 bytes without a NUL; the JSON report parses and lists every
// row; reading the same bytes from a file gives the same answer.
#include "fuzz_check.h"
#include "usage/ledger_reader.h"
#include "usage/usage_report.h"

#include <json-c/json.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using namespace usage_tool;

// The file the tool reads: a memory file named through /proc, so each run
// costs no disk work.
int scratch_fd = -1;
std::string scratch_path;

void check_reports(const ledger_contents& contents) {
    for (const usage_row& row : contents.rows) (void)latency_avg_ms(row);
    (void)format_usage_table(contents.rows);
    std::string json = format_usage_json(contents.rows, scratch_path);
    json_object* parsed = json_tokener_parse(json.c_str());
    FUZZ_CHECK(parsed != nullptr);
    json_object* providers = nullptr;
    FUZZ_CHECK(json_object_object_get_ex(parsed, "providers", &providers) &&
               json_object_array_length(providers) == contents.rows.size());
    json_object_put(parsed);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    scratch_fd = memfd_create("usage.dat", MFD_CLOEXEC);
    if (scratch_fd < 0) abort();
    scratch_path = "/proc/self/fd/" + std::to_string(scratch_fd);
    return 0;
}

// The file's first eight bytes: the tag "KSAV", then version 2 as a 32-bit number.
const unsigned char k_magic_bytes[8] = {'K', 'S', 'A', 'V', 2, 0, 0, 0};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ledger_contents contents = ledger_parse(data, size, scratch_path);
    const bool acceptable = size >= k_ledger_size && memcmp(data, k_magic_bytes, sizeof k_magic_bytes) == 0;
    FUZZ_CHECK((contents.status == ledger_status::ok) == acceptable);
    if (contents.status != ledger_status::ok) {
        FUZZ_CHECK(!contents.message.empty() && contents.rows.empty());
    } else {
        uint32_t expected_rows = contents.stored_count < k_max_records ? contents.stored_count : k_max_records;
        FUZZ_CHECK(contents.rows.size() == expected_rows);
        for (const usage_row& row : contents.rows)
            FUZZ_CHECK(row.provider.size() <= 15 && row.provider.find('\0') == std::string::npos);
    }
    check_reports(contents);

    if (ftruncate(scratch_fd, static_cast<off_t>(size)) != 0) abort();
    if (size > 0 && pwrite(scratch_fd, data, size, 0) != static_cast<ssize_t>(size)) abort();
    ledger_contents from_file = ledger_read_file(scratch_path);
    FUZZ_CHECK(from_file.status == contents.status && from_file.stored_count == contents.stored_count &&
               from_file.rows.size() == contents.rows.size() && from_file.message == contents.message);
    return 0;
}
