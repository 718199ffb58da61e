#include "emulator/nonce_cache.h"

namespace skyfold::emulator {

bool NonceCache::claim(const std::string& nonce, std::int64_t nowMs, std::int64_t windowMs) {
    std::lock_guard lock(mu_);
    // A nonce must be remembered for as long as its timestamp could still pass the window
    // check: up to twice the window after arrival (a stamp at the far end of the window).
    while (!order_.empty() && order_.front().first < nowMs - 2 * windowMs) {
        seen_.erase(order_.front().second);
        order_.pop_front();
    }
    if (!seen_.insert(nonce).second) return false;
    order_.emplace_back(nowMs, nonce);
    return true;
}

}  // namespace skyfold::emulator
