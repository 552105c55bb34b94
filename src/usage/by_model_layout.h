// The by-model usage file's layout ($HOME/.vaska/usage-by-model.dat): the
// daemon writes it (usage/by_model.cpp) and divavo-usage reads it
// (tools/usage/by_model_reader.cpp). Constants only, shared without linking.
// Every integer in the file is little-endian.
//
// The file is a ring of fixed slots, one per (provider, model, local day),
// appended in the order they are first used. The header's two sequence
// numbers say which slots hold data: sequence s lives in slot s % k_slots,
// and first <= s < next with next - first <= k_slots. A new slot is written
// whole before `next` is raised; dropping the oldest day raises `first`; each
// is one aligned 8-byte store, so a reader or a crash sees the ring before or
// after it, never between.
#pragma once

#include <cstddef>
#include <cstdint>

namespace by_model_layout {

inline constexpr size_t k_header_size = 64;
inline constexpr size_t k_slot_size = 160;
// A year of days for some 180 (provider, model) pairs each day; about 10 MiB,
// of which only the pages of slots in use take room on disk.
inline constexpr uint32_t k_slots = 65536;
inline constexpr size_t k_file_size = k_header_size + k_slot_size * k_slots;

// Header.
inline constexpr size_t k_magic_at = 0;        // 64-bit: the tag "DVBM" then version 1
inline constexpr size_t k_slot_count_at = 8;   // 32-bit: k_slots, checked with the magic
inline constexpr size_t k_first_at = 16;       // 64-bit sequence of the oldest slot in use
inline constexpr size_t k_next_at = 24;        // 64-bit sequence the next new slot takes
inline constexpr uint32_t k_tag = 0x4D425644;  // bytes 44 56 42 4D: "DVBM"
inline constexpr uint32_t k_version = 1;
inline constexpr uint64_t k_magic = static_cast<uint64_t>(k_version) << 32 | k_tag;

// Slot.
inline constexpr size_t k_day_at = 0;  // 32-bit local date as YYYYMMDD; 0 in a slot never used
inline constexpr size_t k_provider_at = 8;
inline constexpr size_t k_provider_max = 15;  // NUL-padded to 16
inline constexpr size_t k_model_at = 24;
inline constexpr size_t k_model_max = 63;  // NUL-padded to 64; longer names are cut
inline constexpr size_t k_requests_at = 88;
inline constexpr size_t k_errors_at = 96;
inline constexpr size_t k_input_at = 104;  // input tokens not read from the cache nor written to it
inline constexpr size_t k_output_at = 112;  // every output token, reasoning included
inline constexpr size_t k_cache_read_at = 120;
inline constexpr size_t k_cache_write_at = 128;
inline constexpr size_t k_reasoning_at = 136;  // of output, those spent thinking
inline constexpr size_t k_latency_total_at = 144;
inline constexpr size_t k_latency_max_at = 152;
static_assert(k_latency_max_at + 8 == k_slot_size);

constexpr size_t slot_at(uint64_t sequence) { return k_header_size + k_slot_size * (sequence % k_slots); }

}  // namespace by_model_layout
