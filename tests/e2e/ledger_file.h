// The usage ledger file ($HOME/.vaska/usage.dat) as the end-to-end tests
// read and prepare it: a 16-byte header and 32 records of 72 bytes, all
// integers little-endian. Header-only, shared by the e2e test binaries that
// look at the ledger.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e::ledger {

constexpr size_t k_file_size = 2320;
constexpr size_t k_header_size = 16;
constexpr size_t k_record_size = 72;
constexpr size_t k_slots = 32;
// "VASK" read as a big-endian number in the low half, format version 2 above.
inline const std::string k_magic("\x4B\x53\x41\x56\x02\x00\x00\x00", 8);

constexpr size_t record_offset(size_t slot) { return k_header_size + k_record_size * slot; }

inline uint64_t get_u64(const std::string& bytes, size_t off) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(off + i));
  return v;
}
inline void put_u64(std::string& bytes, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) bytes.at(off + i) = static_cast<char>((v >> (8 * i)) & 0xff);
}
inline uint32_t get_u32(const std::string& bytes, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(off + i));
  return v;
}
inline void put_u32(std::string& bytes, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes.at(off + i) = static_cast<char>((v >> (8 * i)) & 0xff);
}

struct Record {
  std::string name;  // up to the first NUL of the 16-byte field
  uint64_t tokens_in = 0;
  uint64_t tokens_out = 0;
  uint64_t requests = 0;
  uint64_t latency_total_ms = 0;
  uint64_t latency_min_ms = 0;
  uint64_t latency_max_ms = 0;
  uint64_t latency_last_ms = 0;
};

inline uint32_t provider_count(const std::string& bytes) { return get_u32(bytes, 8); }

inline Record record_at(const std::string& bytes, size_t slot) {
  const size_t off = record_offset(slot);
  Record r;
  std::string field = bytes.substr(off, 16);
  r.name = field.substr(0, field.find('\0'));
  r.tokens_in = get_u64(bytes, off + 16);
  r.tokens_out = get_u64(bytes, off + 24);
  r.requests = get_u64(bytes, off + 32);
  r.latency_total_ms = get_u64(bytes, off + 40);
  r.latency_min_ms = get_u64(bytes, off + 48);
  r.latency_max_ms = get_u64(bytes, off + 56);
  r.latency_last_ms = get_u64(bytes, off + 64);
  return r;
}

// Writes the record's 72 bytes; the name field is NUL-padded to 16 bytes.
inline void put_record(std::string& bytes, size_t slot, const Record& r) {
  const size_t off = record_offset(slot);
  std::string field = r.name.substr(0, 15);
  field.resize(16, '\0');
  bytes.replace(off, 16, field);
  put_u64(bytes, off + 16, r.tokens_in);
  put_u64(bytes, off + 24, r.tokens_out);
  put_u64(bytes, off + 32, r.requests);
  put_u64(bytes, off + 40, r.latency_total_ms);
  put_u64(bytes, off + 48, r.latency_min_ms);
  put_u64(bytes, off + 56, r.latency_max_ms);
  put_u64(bytes, off + 64, r.latency_last_ms);
}

// A freshly initialised ledger: the magic, then zeros.
inline std::string empty_file() {
  std::string bytes(k_file_size, '\0');
  bytes.replace(0, 8, k_magic);
  return bytes;
}

// The records in use (at most 32, whatever provider_count claims).
inline std::vector<Record> records(const std::string& bytes) {
  std::vector<Record> out;
  const size_t n = std::min<size_t>(provider_count(bytes), k_slots);
  for (size_t i = 0; i < n && record_offset(i + 1) <= bytes.size(); ++i) out.push_back(record_at(bytes, i));
  return out;
}

inline std::optional<Record> find(const std::string& bytes, const std::string& name) {
  if (bytes.size() < k_file_size) return std::nullopt;
  for (const auto& r : records(bytes))
    if (r.name == name) return r;
  return std::nullopt;
}

// The file's bytes; nullopt when it is missing or not a regular file.
inline std::optional<std::string> read_file(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Places a hand-made ledger at $HOME/.vaska/usage.dat before the daemon
// starts: the directory (0700) and the file (0600) owned by the daemon's uid.
inline bool prepare_file(const TempHome& home, const std::string& bytes) {
  const std::string dir = home.vaska_dir(), path = home.usage_file();
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ok = close(fd) == 0 && ok;
  if (ok && running_as_root())
    ok = chown(dir.c_str(), daemon_uid(), daemon_gid()) == 0 && chown(path.c_str(), daemon_uid(), daemon_gid()) == 0;
  return ok;
}

}  // namespace e2e::ledger
