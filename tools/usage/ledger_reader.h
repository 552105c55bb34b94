// Reads the daemon's usage ledger ($HOME/.vaska/usage.dat) without ever
// writing it. Used by divavo-usage; knows only the on-disk layout, not the
// daemon's code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ledger_layout.h"

namespace usage_tool {

inline constexpr size_t k_ledger_size = ledger_layout::k_file_size;
inline constexpr uint32_t k_max_records = ledger_layout::k_max_records;

struct usage_row {
  std::string provider;
  uint64_t tokens_in = 0;
  uint64_t tokens_out = 0;
  uint64_t requests = 0;
  uint64_t latency_total_ms = 0;
  uint64_t latency_min_ms = 0;
  uint64_t latency_max_ms = 0;
  uint64_t latency_last_ms = 0;
};

enum class ledger_status {
  ok,
  missing,      // no file at the path
  unreadable,   // open/stat/read failed, or not a regular file
  short_file,   // fewer than k_ledger_size bytes
  wrong_magic,  // another tag or format version
};

struct ledger_contents {
  ledger_status status = ledger_status::ok;
  std::string message;             // one line for the user when status is not ok
  std::vector<usage_row> rows;     // records in use, in the ledger's order
  uint32_t stored_count = 0;       // provider_count as found in the file (may exceed 32)
};

// Interprets the first k_ledger_size bytes of a ledger; `path` only names
// the file in messages.
[[nodiscard]] ledger_contents ledger_parse(const unsigned char* bytes, size_t len,
                                           const std::string& path);

// Opens `path` with O_RDONLY, reads its first k_ledger_size bytes and parses them.
[[nodiscard]] ledger_contents ledger_read_file(const std::string& path);

}  // namespace usage_tool
