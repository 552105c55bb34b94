#include "usage/ledger_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace usage_tool {
namespace {

uint64_t load_u64_le(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint32_t load_u32_le(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::string hex_bytes(const unsigned char* p, size_t n) {
  std::string out;
  char piece[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(piece, sizeof piece, i ? " %02X" : "%02X", p[i]);
    out += piece;
  }
  return out;
}

ledger_contents failure(ledger_status status, std::string message) {
  ledger_contents c;
  c.status = status;
  c.message = std::move(message);
  return c;
}

// The tag is right but the format version is not: say so plainly rather
// than calling the file foreign.
std::string magic_message(const unsigned char* bytes, const std::string& path) {
  std::string found = hex_bytes(bytes, 8);
  std::string expected = hex_bytes(k_magic, 8);
  if (std::memcmp(bytes, k_magic, 4) == 0) {
    return path + " is a usage ledger of format version " +
           std::to_string(load_u32_le(bytes + 4)) + ", this tool reads version 2 (header " +
           found + ", expected " + expected + ")";
  }
  return path + " is not a divavo usage ledger: it starts with " + found + ", expected " +
         expected;
}

}  // namespace

ledger_contents ledger_parse(const unsigned char* bytes, size_t len, const std::string& path) {
  if (len < k_ledger_size) {
    return failure(ledger_status::short_file,
                   path + " is too short to be a usage ledger: " + std::to_string(len) +
                       " bytes, expected at least " + std::to_string(k_ledger_size));
  }
  if (std::memcmp(bytes, k_magic, sizeof k_magic) != 0) {
    return failure(ledger_status::wrong_magic, magic_message(bytes, path));
  }
  ledger_contents c;
  c.stored_count = load_u32_le(bytes + 8);
  // A count above 32 cannot be true of a 32-slot table: read the 32 slots
  // that exist and nothing past them.
  uint32_t count = c.stored_count < k_max_records ? c.stored_count : k_max_records;
  c.rows.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* r = bytes + k_header_size + k_record_size * i;
    usage_row row;
    // The name is at most 15 bytes; byte 15 is a terminator even when a
    // damaged file has something else there.
    row.provider.assign(reinterpret_cast<const char*>(r), strnlen(reinterpret_cast<const char*>(r), 15));
    row.tokens_in = load_u64_le(r + 16);
    row.tokens_out = load_u64_le(r + 24);
    row.requests = load_u64_le(r + 32);
    row.latency_total_ms = load_u64_le(r + 40);
    row.latency_min_ms = load_u64_le(r + 48);
    row.latency_max_ms = load_u64_le(r + 56);
    row.latency_last_ms = load_u64_le(r + 64);
    c.rows.push_back(std::move(row));
  }
  return c;
}

ledger_contents ledger_read_file(const std::string& path) {
  // O_NONBLOCK so a FIFO planted at the path cannot hang the tool.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) {
      return failure(ledger_status::missing,
                     "no usage ledger at " + path +
                         ": divavo creates it when it starts (has it run for this user yet?)");
    }
    return failure(ledger_status::unreadable, "cannot open " + path + ": " + std::strerror(err));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return failure(ledger_status::unreadable, "cannot stat " + path + ": " + std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return failure(ledger_status::unreadable, path + " is not a regular file");
  }
  unsigned char buf[k_ledger_size];
  size_t have = 0;
  while (have < sizeof buf) {
    ssize_t n = pread(fd, buf + have, sizeof buf - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return failure(ledger_status::unreadable, "cannot read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  close(fd);
  return ledger_parse(buf, have, path);
}

}  // namespace usage_tool
