// Hand-made usage ledgers for the divavo-usage tests: the on-disk layout
// written out byte by byte, independently of the reader under test.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace ledger_test {

struct record {
  std::string name;  // up to 16 bytes written as is (byte 15 too, when given)
  uint64_t tokens_in = 0, tokens_out = 0, requests = 0;
  uint64_t latency_total_ms = 0, latency_min_ms = 0, latency_max_ms = 0, latency_last_ms = 0;
};

inline void put_le(std::string& bytes, size_t offset, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[offset + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
}

// 2320 bytes: magic, `count` (defaults to the number of records), then the
// records from slot 0; unused slots stay zero.
inline std::string ledger_bytes(const std::vector<record>& records, int64_t count = -1) {
  std::string bytes(2320, '\0');
  const unsigned char magic[8] = {0x4B, 0x53, 0x41, 0x56, 0x02, 0x00, 0x00, 0x00};
  for (int i = 0; i < 8; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(magic[i]);
  put_le(bytes, 8, count < 0 ? records.size() : static_cast<uint64_t>(count), 4);
  for (size_t i = 0; i < records.size() && i < 32; ++i) {
    const record& r = records[i];
    const size_t base = 16 + 72 * i;
    bytes.replace(base, std::min<size_t>(r.name.size(), 16), r.name, 0, 16);
    put_le(bytes, base + 16, r.tokens_in, 8);
    put_le(bytes, base + 24, r.tokens_out, 8);
    put_le(bytes, base + 32, r.requests, 8);
    put_le(bytes, base + 40, r.latency_total_ms, 8);
    put_le(bytes, base + 48, r.latency_min_ms, 8);
    put_le(bytes, base + 56, r.latency_max_ms, 8);
    put_le(bytes, base + 64, r.latency_last_ms, 8);
  }
  return bytes;
}

// A usage-by-model file: the header (tag "DVBM", version 1, 65536 slots, the
// ring from `first`) and the slots of `rows` from sequence `first` on; cut
// after the last of them, as the reader takes a shorter file.
struct model_day {
  uint32_t day = 0;  // YYYYMMDD
  std::string provider, model;
  uint64_t requests = 0, errors = 0, input = 0, output = 0, cache_read = 0, cache_write = 0, reasoning = 0;
  uint64_t latency_total_ms = 0, latency_max_ms = 0;
};

inline std::string by_model_bytes(const std::vector<model_day>& rows, uint64_t first = 0) {
  constexpr size_t k_header = 64, k_slot = 160;
  constexpr uint64_t k_slots = 65536;
  std::string bytes(k_header, '\0');
  const unsigned char magic[8] = {0x44, 0x56, 0x42, 0x4D, 0x01, 0x00, 0x00, 0x00};
  for (int i = 0; i < 8; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(magic[i]);
  put_le(bytes, 8, k_slots, 4);
  put_le(bytes, 16, first, 8);
  put_le(bytes, 24, first + rows.size(), 8);
  for (size_t i = 0; i < rows.size(); ++i) {
    const model_day& r = rows[i];
    const size_t base = k_header + k_slot * ((first + i) % k_slots);
    if (bytes.size() < base + k_slot) bytes.resize(base + k_slot, '\0');
    put_le(bytes, base, r.day, 4);
    bytes.replace(base + 8, std::min<size_t>(r.provider.size(), 15), r.provider, 0, 15);
    bytes.replace(base + 24, std::min<size_t>(r.model.size(), 63), r.model, 0, 63);
    const uint64_t totals[] = {r.requests,  r.errors,    r.input,     r.output,           r.cache_read,
                               r.cache_write, r.reasoning, r.latency_total_ms, r.latency_max_ms};
    for (size_t t = 0; t < 9; ++t) put_le(bytes, base + 88 + 8 * t, totals[t], 8);
  }
  return bytes;
}

inline bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace ledger_test
