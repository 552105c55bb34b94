#include "usage/usage.h"

#include "usage/ledger_layout.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

unsigned char* usage_map = nullptr;

using namespace ledger_layout;

namespace {

bool verbose_mode = false;

// Kept open for the daemon's life: before each write the file's size is
// checked through it, so a file shortened under the mapping never faults.
int usage_fd = -1;

// The file is little-endian whatever the host; these helpers keep it so.
uint64_t load64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
void store64(unsigned char* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t load32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
void store32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void add_to(unsigned char* field, uint64_t amount) { store64(field, load64(field) + amount); }

}  // namespace

void ledger_prepare(unsigned char* ledger) {
    if (load64(ledger + k_magic_at) == k_magic) return;
    memset(ledger + k_count_at, 0, k_file_size - k_count_at);
    store64(ledger + k_magic_at, k_magic);
}

void ledger_add(unsigned char* ledger, const char* provider_name, uint64_t tokens_in, uint64_t tokens_out,
                uint64_t latency_ms) {
    uint32_t count = load32(ledger + k_count_at);
    // A count above the table's size is read as a full table: nothing past the
    // last record is ever read or written.
    uint32_t in_use = count > k_max_records ? k_max_records : count;
    for (uint32_t i = 0; i < in_use; ++i) {
        unsigned char* record = ledger + record_at(i);
        if (strncmp(reinterpret_cast<const char*>(record + k_name_at), provider_name, k_name_max) != 0) continue;
        add_to(record + k_tokens_in_at, tokens_in);
        add_to(record + k_tokens_out_at, tokens_out);
        add_to(record + k_requests_at, 1);
        add_to(record + k_latency_total_at, latency_ms);
        store64(record + k_latency_last_at, latency_ms);
        if (latency_ms < load64(record + k_latency_min_at)) store64(record + k_latency_min_at, latency_ms);
        if (load64(record + k_latency_max_at) < latency_ms) store64(record + k_latency_max_at, latency_ms);
        return;
    }
    if (in_use == k_max_records) return;  // a full table drops new names

    unsigned char* record = ledger + record_at(in_use);
    store32(ledger + k_count_at, in_use + 1);
    memset(record, 0, k_record_size);
    strncpy(reinterpret_cast<char*>(record + k_name_at), provider_name, k_name_max);
    store64(record + k_tokens_in_at, tokens_in);
    store64(record + k_tokens_out_at, tokens_out);
    store64(record + k_requests_at, 1);
    store64(record + k_latency_total_at, latency_ms);
    store64(record + k_latency_min_at, latency_ms);
    store64(record + k_latency_max_at, latency_ms);
    store64(record + k_latency_last_at, latency_ms);
}

void usage_init(const char* path, bool verbose) {
    verbose_mode = verbose;
    // O_NOFOLLOW: a link planted at the path is never followed, so nothing is
    // written through it. O_NONBLOCK: a FIFO there cannot hold up start-up.
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd >= 0 && fd <= STDERR_FILENO) {
        // Started with a standard descriptor closed: detaching points 0-2 at
        // /dev/null, so the ledger's descriptor must lie above them.
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fd);
        fd = moved;
    }
    if (fd < 0) {
        if (verbose_mode) perror("usage_init: open");
        return;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0) {  // without a size the file cannot be trusted: ledger off
        if (verbose_mode) perror("usage_init: fstat");
        close(fd);
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        if (verbose_mode) fprintf(stderr, "[DEBUG] usage_init: %s is not a regular file; usage tracking off\n", path);
        close(fd);
        return;
    }
    if (st.st_size < static_cast<off_t>(k_file_size) && ftruncate(fd, k_file_size) != 0) {
        if (verbose_mode) perror("usage_init: ftruncate");
        close(fd);
        return;
    }
    void* mapped = mmap(nullptr, k_file_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        if (verbose_mode) perror("usage_init: mmap");
        close(fd);
        return;
    }
    usage_fd = fd;
    usage_map = static_cast<unsigned char*>(mapped);
    ledger_prepare(usage_map);
    if (verbose_mode) fprintf(stderr, "[DEBUG] Usage tracking: %s (%u providers)\n", path, load32(usage_map + k_count_at));
}

// Touching a mapped page that lies wholly past the end of the file raises
// SIGBUS, and anyone holding the file may shorten it. One fstat per ledger
// write (about a microsecond, once per chat) finds a shortened file, which is
// extended again; a new magic-less image is then set up afresh. A file that
// cannot be measured or extended turns the ledger off.
static bool ledger_file_covers_mapping() {
    struct stat st{};
    if (fstat(usage_fd, &st) != 0) {
        if (verbose_mode) perror("usage_add: fstat");
        return false;
    }
    if (st.st_size >= static_cast<off_t>(k_file_size)) return true;
    if (ftruncate(usage_fd, k_file_size) != 0) {
        if (verbose_mode) perror("usage_add: ftruncate");
        return false;
    }
    if (verbose_mode)
        fprintf(stderr, "[DEBUG] Usage ledger shortened to %lld bytes; extended again\n",
                static_cast<long long>(st.st_size));
    ledger_prepare(usage_map);
    return true;
}

void usage_add(const char* provider_name, uint64_t tokens_in, uint64_t tokens_out, uint64_t latency_ms) {
    if (usage_map == nullptr || provider_name == nullptr) return;
    if (!ledger_file_covers_mapping()) {
        if (verbose_mode) fputs("[DEBUG] Usage tracking off\n", stderr);
        usage_close();
        return;
    }
    ledger_add(usage_map, provider_name, tokens_in, tokens_out, latency_ms);
}

void usage_close() {
    if (usage_map == nullptr) return;
    // Only while the file still covers the mapping: msync of pages past its
    // end would fault as well.
    struct stat st{};
    if (fstat(usage_fd, &st) == 0 && st.st_size >= static_cast<off_t>(k_file_size))
        msync(usage_map, k_file_size, MS_SYNC);
    munmap(usage_map, k_file_size);
    usage_map = nullptr;
    close(usage_fd);
    usage_fd = -1;
}

int usage_descriptor() { return usage_map != nullptr ? usage_fd : -1; }

uint64_t latency_ms_between(const timespec& start, const timespec& end) {
    // The nanosecond difference may be negative; its division truncates toward zero.
    int64_t ms = (static_cast<int64_t>(end.tv_sec) - start.tv_sec) * 1000 +
                 (static_cast<int64_t>(end.tv_nsec) - start.tv_nsec) / 1000000;
    return static_cast<uint64_t>(ms);
}

uint64_t latency_ms_since(const timespec& start) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return latency_ms_between(start, now);
}
