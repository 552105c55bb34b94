// Stores into a shared file mapping, guarded against the file being shortened
// under them. Touching a mapped page that lies wholly past the file's end
// raises SIGBUS, and anyone who can write the file can shorten it at any
// moment; a guarded run turns that fault into a false result instead.
#pragma once

#include <cstddef>
#include <type_traits>

// Installs the SIGBUS handler (once). A SIGBUS raised anywhere but inside a
// guarded run still ends the process, by the default action.
void mapping_guard_install();

// Runs touch(context) with the guard armed over [base, base + len). True when
// it ran to its end; false when it faulted inside that range, in which case it
// stopped at the fault and any of its stores may or may not have landed.
// Single-threaded use only: the guard is one per process.
bool mapping_guard_run_raw(const unsigned char* base, size_t len, void (*touch)(void*), void* context);

template <typename Touch>
bool mapping_guard_run(const unsigned char* base, size_t len, Touch&& touch) {
    using touch_type = std::remove_reference_t<Touch>;
    return mapping_guard_run_raw(
        base, len, [](void* context) { (*static_cast<touch_type*>(context))(); }, &touch);
}
