// The usage ledger's file layout: the daemon writes it (usage/usage.cpp) and
// divavo-usage reads it (tools/usage/ledger_reader.cpp). Constants only, so the
// tool can share them without linking any of the daemon's code.
// Every integer in the file is little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ledger_layout {

// A 16-byte header, then 32 record slots of 72 bytes.
inline constexpr size_t k_header_size = 16;
inline constexpr size_t k_record_size = 72;
inline constexpr uint32_t k_max_records = 32;
inline constexpr size_t k_file_size = k_header_size + k_record_size * k_max_records;
static_assert(k_file_size == 2320);

// Header: the magic is the tag "KSAV" (bytes 4B 53 41 56) followed by the format
// version as a 32-bit number, so the first eight bytes read as one 64-bit value
// are k_magic.
inline constexpr size_t k_magic_at = 0;
inline constexpr size_t k_version_at = 4;
inline constexpr size_t k_count_at = 8;  // 32-bit number of records in use
inline constexpr uint32_t k_tag = 0x5641534B;
inline constexpr uint32_t k_version = 2;
inline constexpr uint64_t k_magic = static_cast<uint64_t>(k_version) << 32 | k_tag;

// A record: the provider name (at most 15 bytes, NUL-padded to 16), then
// seven 64-bit totals.
inline constexpr size_t k_name_at = 0;
inline constexpr size_t k_name_max = 15;
inline constexpr size_t k_tokens_in_at = 16;
inline constexpr size_t k_tokens_out_at = 24;
inline constexpr size_t k_requests_at = 32;
inline constexpr size_t k_latency_total_at = 40;
inline constexpr size_t k_latency_min_at = 48;
inline constexpr size_t k_latency_max_at = 56;
inline constexpr size_t k_latency_last_at = 64;

constexpr size_t record_at(uint32_t index) { return k_header_size + k_record_size * index; }

}  // namespace ledger_layout
