#include "usage/by_model_reader.h"

#include "by_model_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace usage_tool {
namespace {

using namespace by_model_layout;

uint64_t load64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint32_t load32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

std::string name_at(const unsigned char* p, size_t max) {
  return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), max));
}

by_model_contents failure(by_model_status status, std::string message) {
  by_model_contents c;
  c.status = status;
  c.message = std::move(message);
  return c;
}

}  // namespace

by_model_contents by_model_parse(const unsigned char* bytes, size_t len, const std::string& path) {
  if (len < k_header_size) return failure(by_model_status::damaged, path + " is too short for usage by model");
  if (load64(bytes + k_magic_at) != k_magic || load32(bytes + k_slot_count_at) != k_slots)
    return failure(by_model_status::damaged, path + " is not a version-1 divavo usage-by-model file");
  const uint64_t first = load64(bytes + k_first_at), next = load64(bytes + k_next_at);
  if (first > next || next - first > k_slots)
    return failure(by_model_status::damaged, path + " holds no sound ring of slots");
  by_model_contents out;
  for (uint64_t s = first; s < next; ++s) {
    const size_t at = slot_at(s);
    // Shortened while being read: what is left is shown.
    if (at + k_slot_size > len) break;
    const unsigned char* slot = bytes + at;
    model_day_row row;
    row.day = load32(slot + k_day_at);
    row.provider = name_at(slot + k_provider_at, k_provider_max);
    row.model = name_at(slot + k_model_at, k_model_max);
    row.requests = load64(slot + k_requests_at);
    row.errors = load64(slot + k_errors_at);
    row.input = load64(slot + k_input_at);
    row.output = load64(slot + k_output_at);
    row.cache_read = load64(slot + k_cache_read_at);
    row.cache_write = load64(slot + k_cache_write_at);
    row.reasoning = load64(slot + k_reasoning_at);
    row.latency_total_ms = load64(slot + k_latency_total_at);
    row.latency_max_ms = load64(slot + k_latency_max_at);
    out.rows.push_back(std::move(row));
  }
  return out;
}

by_model_contents by_model_read_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return failure(by_model_status::missing, "no usage by model at " + path);
    return failure(by_model_status::unreadable, path + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return failure(by_model_status::unreadable, path + " is not a regular file");
  }
  // Read whole (about 10 MiB, mostly holes): one copy to parse, however the daemon writes meanwhile.
  std::vector<unsigned char> bytes(std::min<size_t>(static_cast<size_t>(st.st_size), k_file_size));
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return by_model_parse(bytes.data(), got, path);
}

}  // namespace usage_tool
