// divavo-usage's reader and report on hand-made ledger files.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include "ledger_builder.h"
#include "usage/ledger_reader.h"
#include "usage/usage_report.h"

namespace {

using ledger_test::ledger_bytes;
using ledger_test::record;
using usage_tool::ledger_read_file;
using usage_tool::ledger_status;

class LedgerFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/divavo-usage-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/usage.dat";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  usage_tool::ledger_contents read(const std::string& bytes) {
    EXPECT_TRUE(ledger_test::write_file(path_, bytes));
    return ledger_read_file(path_);
  }

  std::string dir_;
  std::string path_;
};

constexpr uint64_t k_max = std::numeric_limits<uint64_t>::max();

TEST_F(LedgerFile, EmptyLedgerHasNoRowsAndSaysSo) {
  auto ledger = read(ledger_bytes({}));
  ASSERT_EQ(ledger.status, ledger_status::ok) << ledger.message;
  EXPECT_TRUE(ledger.rows.empty());
  EXPECT_EQ(usage_tool::format_usage_table(ledger.rows), "No usage recorded yet.\n");
  json_object* doc = json_tokener_parse(usage_tool::format_usage_json(ledger.rows, path_).c_str());
  json_object* providers = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(doc, "providers", &providers));
  EXPECT_TRUE(json_object_is_type(providers, json_type_array));
  EXPECT_EQ(json_object_array_length(providers), 0u);
  json_object_put(doc);
}

TEST_F(LedgerFile, RecordsAreReadFieldByFieldInLedgerOrder) {
  // Byte 15 of a name is always a terminator, even when the file says otherwise;
  // the 64-bit fields are little-endian and may use all their bits.
  auto ledger = read(ledger_bytes({
      {"ollama", 120, 45, 3, 2470, 640, 1020, 810},
      {"openrouter12345X", 1, 2, 1, 0, 0, 0, 0},
      {"anthropic", k_max, k_max - 1, 1, 7, 7, 7, 7},
  }));
  ASSERT_EQ(ledger.status, ledger_status::ok) << ledger.message;
  ASSERT_EQ(ledger.rows.size(), 3u);
  EXPECT_EQ(ledger.rows[0].provider, "ollama");
  EXPECT_EQ(ledger.rows[0].tokens_in, 120u);
  EXPECT_EQ(ledger.rows[0].tokens_out, 45u);
  EXPECT_EQ(ledger.rows[0].requests, 3u);
  EXPECT_EQ(ledger.rows[0].latency_total_ms, 2470u);
  EXPECT_EQ(ledger.rows[0].latency_min_ms, 640u);
  EXPECT_EQ(ledger.rows[0].latency_max_ms, 1020u);
  EXPECT_EQ(ledger.rows[0].latency_last_ms, 810u);
  EXPECT_EQ(ledger.rows[1].provider, "openrouter12345");
  EXPECT_EQ(ledger.rows[2].provider, "anthropic");
  EXPECT_EQ(ledger.rows[2].tokens_in, k_max);
  EXPECT_EQ(ledger.rows[2].tokens_out, k_max - 1);

  EXPECT_EQ(usage_tool::format_usage_table(ledger.rows),
            "PROVIDER         REQUESTS             TOKENS_IN            TOKENS_OUT  AVG_MS  MIN_MS  MAX_MS  LAST_MS\n"
            "ollama                  3                   120                    45     823     640    1020      810\n"
            "openrouter12345         1                     1                     2       0       0       0        0\n"
            "anthropic               1  18446744073709551615  18446744073709551614       7       7       7        7\n");

  json_object* doc = json_tokener_parse(usage_tool::format_usage_json(ledger.rows, path_).c_str());
  ASSERT_NE(doc, nullptr);
  json_object *ledger_path, *providers;
  ASSERT_TRUE(json_object_object_get_ex(doc, "ledger", &ledger_path));
  EXPECT_EQ(json_object_get_string(ledger_path), path_);
  ASSERT_TRUE(json_object_object_get_ex(doc, "providers", &providers));
  ASSERT_EQ(json_object_array_length(providers), 3u);
  auto field = [&](size_t row, const char* name) {
    json_object* value = nullptr;
    EXPECT_TRUE(json_object_object_get_ex(json_object_array_get_idx(providers, row), name, &value)) << name;
    return value;
  };
  EXPECT_STREQ(json_object_get_string(field(0, "provider")), "ollama");
  EXPECT_EQ(json_object_get_uint64(field(0, "requests")), 3u);
  EXPECT_EQ(json_object_get_uint64(field(0, "tokens_in")), 120u);
  EXPECT_EQ(json_object_get_uint64(field(0, "tokens_out")), 45u);
  EXPECT_EQ(json_object_get_uint64(field(0, "latency_avg_ms")), 823u);
  EXPECT_EQ(json_object_get_uint64(field(0, "latency_min_ms")), 640u);
  EXPECT_EQ(json_object_get_uint64(field(0, "latency_max_ms")), 1020u);
  EXPECT_EQ(json_object_get_uint64(field(0, "latency_last_ms")), 810u);
  EXPECT_EQ(json_object_get_uint64(field(0, "latency_total_ms")), 2470u);
  EXPECT_EQ(json_object_get_uint64(field(2, "tokens_in")), k_max);
  json_object_put(doc);
}

std::vector<record> numbered_records(int n) {
  std::vector<record> records;
  for (int i = 0; i < n; ++i) {
    records.push_back({"p" + std::to_string(i), static_cast<uint64_t>(i), 0, static_cast<uint64_t>(i + 1), 0, 0, 0, 0});
  }
  return records;
}

TEST_F(LedgerFile, AFullTableOfThirtyTwoRecordsIsReadWhole) {
  auto ledger = read(ledger_bytes(numbered_records(32)));
  ASSERT_EQ(ledger.status, ledger_status::ok) << ledger.message;
  ASSERT_EQ(ledger.rows.size(), 32u);
  EXPECT_EQ(ledger.rows[31].provider, "p31");
  EXPECT_EQ(ledger.rows[31].requests, 32u);
}

TEST_F(LedgerFile, ACountAboveThirtyTwoReadsOnlyTheThirtyTwoSlots) {
  // Bytes past the table (a longer file) look like a 33rd record: never read.
  for (int64_t count : {33LL, 1000LL, 0xFFFFFFFFLL}) {
    std::string bytes = ledger_bytes(numbered_records(32), count) + ledger_bytes({{"beyond", 9, 9, 9, 9, 9, 9, 9}}).substr(16);
    auto ledger = read(bytes);
    ASSERT_EQ(ledger.status, ledger_status::ok) << ledger.message;
    EXPECT_EQ(ledger.stored_count, static_cast<uint32_t>(count));
    ASSERT_EQ(ledger.rows.size(), 32u) << count;
    EXPECT_EQ(ledger.rows.back().provider, "p31");
  }
}

TEST_F(LedgerFile, ShortFilesAreRefusedWithTheirSize) {
  for (size_t size : {size_t{0}, size_t{8}, size_t{2319}}) {
    auto ledger = read(ledger_bytes(numbered_records(2)).substr(0, size));
    EXPECT_EQ(ledger.status, ledger_status::short_file) << size;
    EXPECT_EQ(ledger.message, path_ + " is too short to be a usage ledger: " + std::to_string(size) +
                                  " bytes, expected at least 2320");
  }
}

TEST_F(LedgerFile, AnotherTagOrVersionIsRefused) {
  std::string other_version = ledger_bytes(numbered_records(1));
  other_version[4] = 0x01;
  auto ledger = read(other_version);
  EXPECT_EQ(ledger.status, ledger_status::wrong_magic);
  EXPECT_EQ(ledger.message, path_ + " is a usage ledger of format version 1, this tool reads version 2 "
                                    "(header 4B 53 41 56 01 00 00 00, expected 4B 53 41 56 02 00 00 00)");

  std::string foreign(2320, 'x');
  ledger = read(foreign);
  EXPECT_EQ(ledger.status, ledger_status::wrong_magic);
  EXPECT_EQ(ledger.message, path_ + " is not a divavo usage ledger: it starts with 78 78 78 78 78 78 78 78, "
                                    "expected 4B 53 41 56 02 00 00 00");
}

TEST_F(LedgerFile, MissingFileAndNonFilesAreNamed) {
  auto ledger = ledger_read_file(path_);
  EXPECT_EQ(ledger.status, ledger_status::missing);
  EXPECT_NE(ledger.message.find("no usage ledger at " + path_), std::string::npos) << ledger.message;

  ledger = ledger_read_file(dir_);
  EXPECT_EQ(ledger.status, ledger_status::unreadable);
  EXPECT_EQ(ledger.message, dir_ + " is not a regular file");

  // A FIFO must not hang the reader waiting for a writer.
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  ledger = ledger_read_file(path_);
  EXPECT_EQ(ledger.status, ledger_status::unreadable);
}

TEST_F(LedgerFile, ReadingNeverOpensTheFileForWriting) {
  // inotify tells a close after a read-only open from one after a writable open.
  const std::string bytes = ledger_bytes(numbered_records(3));
  ASSERT_TRUE(ledger_test::write_file(path_, bytes));
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, path_.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_MODIFY | IN_ATTRIB), 0);

  auto ledger = ledger_read_file(path_);
  ASSERT_EQ(ledger.status, ledger_status::ok);

  uint32_t seen = 0;
  alignas(inotify_event) char buf[4096];
  ssize_t n = ::read(watch, buf, sizeof buf);
  for (ssize_t off = 0; off < n;) {
    auto* event = reinterpret_cast<inotify_event*>(buf + off);
    seen |= event->mask;
    off += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  close(watch);
  EXPECT_TRUE(seen & IN_CLOSE_NOWRITE);
  EXPECT_FALSE(seen & (IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB)) << std::hex << seen;
}

}  // namespace
