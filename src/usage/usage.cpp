#include "usage/usage.h"

#include "usage/by_model.h"
#include "usage/ledger_file.h"
#include "usage/ledger_layout.h"
#include "usage/mapping_guard.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

unsigned char* usage_map = nullptr;

using namespace ledger_layout;

namespace {

bool verbose_mode = false;
usage_reports reports;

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

namespace {

// Kept open for the daemon's life: a file shortened under the mapping is
// extended again through it. Its device and inode tell whether the path still
// names it.
int usage_fd = -1;
dev_t usage_dev = 0;
ino_t usage_ino = 0;
int watch_fd = -1;
// What usage_init was given, for reopening the file at the same path.
char dir_path[4096];
char file_path[4096];

// One guarded run over the whole mapping; false when the file no longer
// covered the page touched (it was shortened under the daemon).
template <typename Touch>
bool touch_ledger(Touch&& touch) {
    return mapping_guard_run(usage_map, k_file_size, [&] { touch(usage_map); });
}

// Flushes and lets go of the mapping and the file; the watch stays.
void ledger_unmap() {
    if (usage_map == nullptr) return;
    // msync is a system call: a file shortened under the mapping makes it
    // write back less, never fault.
    msync(usage_map, k_file_size, MS_SYNC);
    munmap(usage_map, k_file_size);
    usage_map = nullptr;
    close(usage_fd);
    usage_fd = -1;
}

void ledger_off(const char* why) {
    if (verbose_mode) fprintf(stderr, "[DEBUG] %s; usage tracking off\n", why);
    ledger_unmap();
}

// Extends a file found shorter than the ledger, as at start-up; the caller
// then sets the image up again (ledger_prepare), which keeps what survived the
// cut when the magic did. False only when the file cannot be measured or
// extended.
bool extend_if_short() {
    struct stat st{};
    if (fstat(usage_fd, &st) != 0) {
        if (verbose_mode) perror("usage_extend: fstat");
        return false;
    }
    if (st.st_size >= static_cast<off_t>(k_file_size)) return true;
    if (ftruncate(usage_fd, k_file_size) != 0) {
        if (verbose_mode) perror("usage_extend: ftruncate");
        return false;
    }
    if (verbose_mode)
        fprintf(stderr, "[DEBUG] Usage ledger shortened to %lld bytes; extended again\n",
                static_cast<long long>(st.st_size));
    return true;
}

// Maps an opened file, extended to the ledger's size if shorter, and sets it
// up when it holds no ledger yet. False (the file closed) on failure.
bool ledger_map(const ledger_file& file, const char* tag) {
    char call[64];
    if (file.size < static_cast<off_t>(k_file_size) && ftruncate(file.fd, k_file_size) != 0) {
        snprintf(call, sizeof call, "%s: ftruncate", tag);
        if (verbose_mode) perror(call);
        close(file.fd);
        return false;
    }
    void* mapped = mmap(nullptr, k_file_size, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
    if (mapped == MAP_FAILED) {
        snprintf(call, sizeof call, "%s: mmap", tag);
        if (verbose_mode) perror(call);
        close(file.fd);
        return false;
    }
    usage_fd = file.fd;
    usage_dev = file.dev;
    usage_ino = file.ino;
    usage_map = static_cast<unsigned char*>(mapped);
    // Shortened again since the ftruncate above: extended once more, or off.
    if (!touch_ledger(ledger_prepare) && !(extend_if_short() && touch_ledger(ledger_prepare))) {
        ledger_off("Usage ledger shortened while being set up");
        return false;
    }
    uint32_t providers = 0;
    if (!touch_ledger([&](unsigned char* ledger) { providers = load32(ledger + k_count_at); })) providers = 0;
    if (verbose_mode) fprintf(stderr, "[DEBUG] Usage tracking: %s (%u providers)\n", file_path, providers);
    return true;
}

// After the path changed: keeps the mapped file while the path still names
// it, else lets it go and takes up whatever file is at the path now, with the
// checks made at start-up. A missing file is not created again (the daemon
// makes files only at start-up, and a directory being removed must not be
// refilled); one that appears later is taken up then.
void follow_path() {
    // lstat: a link put in the file's place is a replacement, refused below.
    struct stat st{};
    const bool present = lstat(file_path, &st) == 0;
    if (usage_map != nullptr) {
        if (present && st.st_dev == usage_dev && st.st_ino == usage_ino) return;
        if (verbose_mode) fprintf(stderr, "[DEBUG] Usage ledger %s replaced; reopening\n", file_path);
        ledger_unmap();
    }
    ledger_file file = ledger_file_open(dir_path, file_path, false, "usage_reopen", reports);
    if (file.fd < 0) {
        if (verbose_mode && file.missing) fprintf(stderr, "[DEBUG] No usage ledger at %s; usage tracking off\n", file_path);
        return;
    }
    ledger_map(file, "usage_reopen");
}

}  // namespace

void usage_init(const char* dir, const char* file, const usage_reports& given) {
    reports = given;
    verbose_mode = given.verbose;
    snprintf(dir_path, sizeof dir_path, "%s", dir);
    snprintf(file_path, sizeof file_path, "%s", file);
    mapping_guard_install();
    ledger_file opened = ledger_file_open(dir_path, file_path, true, "usage_init", reports);
    if (opened.fd >= 0) ledger_map(opened, "usage_init");
}

// No system call per chat: the file's size is not checked first. A file
// shortened under the mapping faults the store instead; the fault is caught,
// the file extended again and the chat counted anew, once. Only a file that
// cannot be extended turns the ledger off: one shortened again at once costs
// that chat's count, and the next chat tries afresh.
void usage_add(const char* provider_name, uint64_t tokens_in, uint64_t tokens_out, uint64_t latency_ms) {
    if (usage_map == nullptr || provider_name == nullptr) return;
    auto add = [&](unsigned char* ledger) { ledger_add(ledger, provider_name, tokens_in, tokens_out, latency_ms); };
    if (touch_ledger(add)) return;
    if (!extend_if_short()) {
        ledger_off("Usage ledger cannot be extended again");
        return;
    }
    if (touch_ledger(ledger_prepare) && touch_ledger(add)) return;
    if (verbose_mode) fputs("[DEBUG] Usage ledger shortened again under a write; this chat not counted\n", stderr);
}

int usage_watch_start() {
    // One watch on the directory serves the ledger and the by-model file beside it.
    if ((usage_map == nullptr && !by_model_is_on()) || watch_fd >= 0) return watch_fd;
    watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_fd < 0) {
        if (verbose_mode) perror("usage_watch_start: inotify_init1");
        return -1;
    }
    // Renames and deletions change what the path names; a modification by
    // anyone else may have shortened the file (the daemon's own stores into
    // the mapping raise no event).
    const uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ONLYDIR;
    if (inotify_add_watch(watch_fd, dir_path, mask) < 0) {
        if (verbose_mode) perror("usage_watch_start: inotify_add_watch");
        close(watch_fd);
        watch_fd = -1;
        return -1;
    }
    // Replaced between start-up's open and the watch.
    if (usage_map != nullptr) follow_path();
    if (by_model_is_on()) by_model_on_path_changed();
    return watch_fd;
}

int usage_watch_descriptor() { return watch_fd; }

void usage_on_directory_change() {
    alignas(inotify_event) char buf[4096];
    const char* slash = strrchr(file_path, '/');
    const char* name = slash != nullptr ? slash + 1 : file_path;
    const char* by_model_name = by_model_file_name();
    bool path_changed = false, modified = false;
    bool by_model_changed = false, by_model_modified = false;
    for (;;) {
        ssize_t n = read(watch_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) path_changed = modified = by_model_changed = by_model_modified = true;
            if (event->len != 0 && strcmp(event->name, by_model_name) == 0) {
                if (event->mask & IN_MODIFY)
                    by_model_modified = true;
                else
                    by_model_changed = true;
                continue;
            }
            if (event->len == 0 || strcmp(event->name, name) != 0) continue;
            if (event->mask & IN_MODIFY)
                modified = true;
            else
                path_changed = true;
        }
    }
    if (by_model_changed) by_model_on_path_changed();
    if (by_model_modified) by_model_on_modified();
    if (path_changed) follow_path();
    if (!modified || usage_map == nullptr) return;
    if (!extend_if_short()) {
        ledger_off("Usage ledger cannot be extended again");
        return;
    }
    (void)touch_ledger(ledger_prepare);  // shortened again at once: the next write mends it
}

void usage_close() {
    ledger_unmap();
    by_model_close();
    if (watch_fd >= 0) close(watch_fd);
    watch_fd = -1;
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
