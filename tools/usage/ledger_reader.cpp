/*
 * Turns a ledger file into rows, or into a status with a one-line message. ledger_read_file opens
 * the path, checks that it is a regular file and reads at most k_ledger_size bytes into a buffer,
 * which ledger_parse then checks and decodes. Parsing works on bytes alone, so the length check
 * has to come before any field is loaded, and the magic check before any record is trusted to have
 * this layout.
 */
#include "usage/ledger_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace usage_tool {
namespace {

using namespace ledger_layout;

// Starts at the last byte and shifts earlier ones in below it, so the result does not depend on
// the host's byte order or on alignment: 02 01 followed by six zero bytes gives 0x0102, or 258.
uint64_t load_u64_le(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Each byte is widened before its shift; otherwise p[3] would be promoted to int, and a value of
// 0x80 or more shifted by 24 would not fit in it.
uint32_t load_u32_le(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::string hex_bytes(const unsigned char* p, size_t n) {
  std::string out;
  // Room for a space, two hex digits and the terminating NUL.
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
  unsigned char magic[8];
  // Lays the constant out lowest byte first, the order in which load_u64_le reads the file, so
  // both hex strings in the message can be compared byte by byte.
  for (int i = 0; i < 8; ++i) magic[i] = static_cast<unsigned char>(k_magic >> (8 * i));
  std::string found = hex_bytes(bytes + k_magic_at, 8);
  std::string expected = hex_bytes(magic, 8);
  if (load_u32_le(bytes + k_magic_at) == k_tag) {
    return path + " is a usage ledger of format version " +
           std::to_string(load_u32_le(bytes + k_version_at)) + ", this tool reads version " +
           std::to_string(k_version) + " (header " + found + ", expected " + expected + ")";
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
  if (load_u64_le(bytes + k_magic_at) != k_magic) {
    return failure(ledger_status::wrong_magic, magic_message(bytes, path));
  }
  ledger_contents c;
  // The raw count is kept beside the capped one so the caller can report the difference: a stored
  // 40 yields 32 rows and a stored_count of 40.
  c.stored_count = load_u32_le(bytes + k_count_at);
  // A count above 32 cannot be true of a 32-slot table: read the 32 slots
  // that exist and nothing past them.
  uint32_t count = c.stored_count < k_max_records ? c.stored_count : k_max_records;
  c.rows.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* r = bytes + record_at(i);
    const char* name = reinterpret_cast<const char*>(r + k_name_at);
    usage_row row;
    // Byte 15 of the name is a terminator even when a damaged file has
    // something else there.
    row.provider.assign(name, strnlen(name, k_name_max));
    row.tokens_in = load_u64_le(r + k_tokens_in_at);
    row.tokens_out = load_u64_le(r + k_tokens_out_at);
    row.requests = load_u64_le(r + k_requests_at);
    row.latency_total_ms = load_u64_le(r + k_latency_total_at);
    row.latency_min_ms = load_u64_le(r + k_latency_min_at);
    row.latency_max_ms = load_u64_le(r + k_latency_max_at);
    row.latency_last_ms = load_u64_le(r + k_latency_last_at);
    c.rows.push_back(std::move(row));
  }
  return c;
}

ledger_contents ledger_read_file(const std::string& path) {
  // O_NONBLOCK so a FIFO planted at the path cannot hang the tool.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // Saved at once, because building the message or closing the descriptor may change errno.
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
  // Tests the opened descriptor rather than the path, so the file checked is the one read even if
  // the path is replaced meanwhile.
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return failure(ledger_status::unreadable, path + " is not a regular file");
  }
  unsigned char buf[k_ledger_size];
  size_t have = 0;
  // One pread may return less than asked for, so the loop goes on from offset `have` until the
  // buffer is full or the file ends. A file that ends early is no read error here: ledger_parse
  // sees the smaller length and reports short_file.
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
