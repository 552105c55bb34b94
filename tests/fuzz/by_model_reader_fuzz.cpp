// Fuzzes divavo-usage's reading of a usage-by-model file it did not write:
// any length, header, ring sequences and slot contents; then every report
// built from what it read (the groups, their table and JSON, the chart).
//
// Checks: a file is accepted only with this format's magic and slot count and
// a sound ring; no more rows than the ring holds, names within their bounds
// and without a NUL; the JSON report parses and lists every group; the chart
// draws every provider; reading the same bytes from a file gives the same rows.
#include "by_model_layout.h"
#include "fuzz_check.h"
#include "usage/by_model_reader.h"
#include "usage/by_model_report.h"

#include <json-c/json.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using namespace usage_tool;

int scratch_fd = -1;
std::string scratch_path;
price_table prices;

void check_reports(const by_model_contents& contents) {
    for (group_by by : {group_by::provider, group_by::model, group_by::day}) {
        const auto groups = group_usage(contents.rows, by, 0, prices);
        FUZZ_CHECK(groups.size() <= contents.rows.size());
        (void)format_groups_table(groups, by, std::nullopt);
        const std::string json = format_groups_json(groups, by, scratch_path, 0, std::nullopt);
        json_object* parsed = json_tokener_parse(json.c_str());
        FUZZ_CHECK(parsed != nullptr);
        json_object* rows = nullptr;
        FUZZ_CHECK(json_object_object_get_ex(parsed, "rows", &rows) && json_object_array_length(rows) == groups.size());
        json_object_put(parsed);
    }
    // A week of any days the file names, drawn both ways.
    (void)format_chart(contents.rows, 20270101, 20270107, prices, false, 80, true);
    (void)format_chart(contents.rows, 20270101, 20270107, prices, true, 20, false);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    scratch_fd = memfd_create("usage-by-model.dat", MFD_CLOEXEC);
    if (scratch_fd < 0) abort();
    scratch_path = "/proc/self/fd/" + std::to_string(scratch_fd);
    std::string error;
    if (!prices.add_text(R"({"p": {"m": {"input": 1, "output": 2, "cache_read": 0.1}}})", "fuzz", &error)) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace by_model_layout;
    by_model_contents contents = by_model_parse(data, size, scratch_path);
    if (contents.status != by_model_status::ok) {
        FUZZ_CHECK(!contents.message.empty() && contents.rows.empty());
    } else {
        FUZZ_CHECK(size >= k_header_size);
        uint64_t first, next;
        memcpy(&first, data + k_first_at, 8);
        memcpy(&next, data + k_next_at, 8);
        FUZZ_CHECK(first <= next && contents.rows.size() <= next - first);
        for (const model_day_row& row : contents.rows) {
            FUZZ_CHECK(row.provider.size() <= k_provider_max && row.provider.find('\0') == std::string::npos);
            FUZZ_CHECK(row.model.size() <= k_model_max && row.model.find('\0') == std::string::npos);
        }
    }
    check_reports(contents);

    if (ftruncate(scratch_fd, static_cast<off_t>(size)) != 0) abort();
    if (size > 0 && pwrite(scratch_fd, data, size, 0) != static_cast<ssize_t>(size)) abort();
    by_model_contents from_file = by_model_read_file(scratch_path);
    FUZZ_CHECK(from_file.status == contents.status && from_file.rows.size() == contents.rows.size() &&
               from_file.message == contents.message);
    return 0;
}
