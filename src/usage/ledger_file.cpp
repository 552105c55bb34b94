#include "usage/ledger_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void report_call_failure(const usage_reports& reports, const char* tag, const char* call) {
    if (!reports.verbose) return;
    char text[64];
    snprintf(text, sizeof text, "%s: %s", tag, call);
    perror(text);
}

void report_refusal(const usage_reports& reports, const char* format, const char* path) {
    if (reports.warn == nullptr) return;
    char text[4200];
    snprintf(text, sizeof text, format, path);
    reports.warn(text);
}

// Another user who can write the directory can rename their own file into
// it; one who owns it can do anything there.
bool directory_is_private(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The ledger tells which providers the user talks to and how much; any other
// user who can write it can also shorten it under the daemon.
bool file_is_private(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

const char* last_component(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

}  // namespace

ledger_file ledger_file_open(const char* dir_path, const char* file_path, bool create, const char* tag,
                             const usage_reports& reports) {
    ledger_file out;
    // Following a link to the directory is fine: what counts is the directory
    // reached, checked through this descriptor.
    int dir_fd = open(dir_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        out.missing = !create && errno == ENOENT;
        report_call_failure(reports, tag, "open");
        return out;
    }
    struct stat st{};
    if (fstat(dir_fd, &st) != 0) {
        report_call_failure(reports, tag, "fstat");
        close(dir_fd);
        return out;
    }
    if (!directory_is_private(st)) {
        report_refusal(reports, "usage tracking off: %s is not a directory of this user closed to writes by others",
                       dir_path);
        close(dir_fd);
        return out;
    }
    // O_NOFOLLOW: a link planted at the path is never followed, so nothing is
    // written through it. O_NONBLOCK: a FIFO there cannot hold up the daemon.
    int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0);
    int fd = openat(dir_fd, last_component(file_path), flags, 0600);
    close(dir_fd);  // succeeds, so errno still says why openat failed
    if (fd >= 0 && fd <= STDERR_FILENO) {
        // Started with a standard descriptor closed: detaching points 0-2 at
        // /dev/null, so the ledger's descriptor must lie above them.
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fd);
        fd = moved;
    }
    if (fd < 0) {
        out.missing = !create && errno == ENOENT;
        report_call_failure(reports, tag, "open");
        return out;
    }
    if (fstat(fd, &st) != 0) {  // without a size the file cannot be trusted
        report_call_failure(reports, tag, "fstat");
        close(fd);
        return out;
    }
    if (!file_is_private(st)) {
        report_refusal(reports,
                       "usage tracking off: %s is not a regular file of this user closed to group and others",
                       file_path);
        close(fd);
        return out;
    }
    out.fd = fd;
    out.dev = st.st_dev;
    out.ino = st.st_ino;
    out.size = st.st_size;
    return out;
}
