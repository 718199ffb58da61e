/*
 * Routes SIGINT, SIGTERM and SIGHUP to one handler that sets whichever atomic flag was last
 * published, and sets SIGPIPE to be ignored.
 */
#include "platform/signals.h"

#include <csignal>

namespace skyfold {
namespace {

// The flag the handler sets. A lock-free atomic pointer: reading it is async-signal-safe.
std::atomic<std::atomic<bool>*> stopFlag{nullptr};
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void onStopSignal(int) {
    if (std::atomic<bool>* flag = stopFlag.load(std::memory_order_acquire)) flag->store(true);
}

}  // namespace

bool installStopSignalHandlers(std::atomic<bool>& flag) {
    // Published before the handlers go in and paired with the handler's acquire load, so a signal
    // arriving straight after installation already sees the flag.
    stopFlag.store(&flag, std::memory_order_release);
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        if (::sigaction(sig, &sa, nullptr) != 0) return false;
    }
    return true;
}

bool ignoreBrokenPipe() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    return ::sigaction(SIGPIPE, &sa, nullptr) == 0;
}

}  // namespace skyfold
