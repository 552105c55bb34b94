// Opening the ledger's file so that it is the user's own: the directory is
// opened first and checked through its descriptor, the file is opened inside
// it without following a link and checked through its own descriptor, so no
// check can be raced by swapping a path between the check and the use.
#pragma once

#include "usage/usage.h"

#include <sys/types.h>

struct ledger_file {
    int fd = -1;  // open for reading and writing, above the standard descriptors; -1 on failure
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    bool missing = false;  // failed only because no file is there (and none was to be created)
};

// Opens the last component of `file_path` inside `dir_path`. The directory
// must be the user's and writable by no one else, the file a regular file of
// the user's with no permission for group or others. With `create` a missing
// file is made, mode 0600. Failures are reported per `reports`: a failed
// call by perror("<tag>: <call>") when verbose, a refused directory or file
// by `reports.warn`.
ledger_file ledger_file_open(const char* dir_path, const char* file_path, bool create, const char* tag,
                             const usage_reports& reports);
