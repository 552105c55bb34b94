#include "engine/pending_work.h"

#include <cstdio>
#include <cstdlib>

void pending_detail::nested_walk() {
    fputs("divavo: internal error: nested walk of the pending work\n", stderr);
    abort();
}
