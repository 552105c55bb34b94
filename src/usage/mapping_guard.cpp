#include "usage/mapping_guard.h"

#include <atomic>
#include <csetjmp>
#include <csignal>

namespace {

// Written by the one thread that runs guarded code, read by the handler that
// interrupts it; volatile so neither side works on a stale copy.
volatile sig_atomic_t guard_armed = 0;
const unsigned char* volatile guarded_base = nullptr;
volatile size_t guarded_len = 0;
sigjmp_buf guard_jump;
bool installed = false;

// Only async-signal-safe calls: siglongjmp, sigaction, raise.
void on_bus_error(int signo, siginfo_t* info, void*) {
    const auto* at = static_cast<const unsigned char*>(info->si_addr);
    const unsigned char* base = guarded_base;
    // si_code > 0: raised by the kernel for a fault, so si_addr is meaningful
    // (a SIGBUS sent with kill or raise carries a sender there instead).
    if (guard_armed && info->si_code > 0 && base != nullptr && at >= base && at < base + guarded_len) {
        guard_armed = 0;
        siglongjmp(guard_jump, 1);
    }
    // Not ours: die as without this handler. Blocked while the handler runs,
    // the raised signal is delivered, with the default action, on return; a
    // fault from an instruction also recurs when that instruction is retried.
    struct sigaction default_action{};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signo, &default_action, nullptr);
    raise(signo);
}

}  // namespace

void mapping_guard_install() {
    if (installed) return;
    struct sigaction action{};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    installed = sigaction(SIGBUS, &action, nullptr) == 0;
}

bool mapping_guard_run_raw(const unsigned char* base, size_t len, void (*touch)(void*), void* context) {
    // No signal mask saved: that would cost a system call per run. The mask is
    // mended after a fault instead, the only time it changes.
    if (sigsetjmp(guard_jump, 0) != 0) {
        sigset_t bus;
        sigemptyset(&bus);
        sigaddset(&bus, SIGBUS);
        pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
        return false;
    }
    guarded_base = base;
    guarded_len = len;
    // The fences keep the compiler from moving the mapping's stores out of
    // the armed stretch.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    guard_armed = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    touch(context);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    guard_armed = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return true;
}
