// Reads the daemon's usage by model ($HOME/.vaska/usage-by-model.dat)
// without ever writing it: one row per (provider, model, local day).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace usage_tool {

struct model_day_row {
  uint32_t day = 0;  // YYYYMMDD, local time
  std::string provider;
  std::string model;
  uint64_t requests = 0;
  uint64_t errors = 0;
  uint64_t input = 0;  // neither read from the cache nor written to it
  uint64_t output = 0;
  uint64_t cache_read = 0;
  uint64_t cache_write = 0;
  uint64_t reasoning = 0;
  uint64_t latency_total_ms = 0;
  uint64_t latency_max_ms = 0;
};

enum class by_model_status { ok, missing, unreadable, damaged };

struct by_model_contents {
  by_model_status status = by_model_status::ok;
  std::string message;  // one line for the user when status is not ok
  std::vector<model_day_row> rows;  // in the file's order (first use)
};

// Interprets a copy of the file; `path` only names it in messages. Any
// bytes at all give a status and never a read past `len`.
[[nodiscard]] by_model_contents by_model_parse(const unsigned char* bytes, size_t len, const std::string& path);

// Reads `path` (O_RDONLY) and parses it.
[[nodiscard]] by_model_contents by_model_read_file(const std::string& path);

}  // namespace usage_tool
