// Nonces seen within the timestamp window. A request whose nonce was already used inside
// the window is a replay. Entries older than the window are pruned as new ones arrive, so
// memory stays proportional to the request rate. Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

namespace skyfold::emulator {

class NonceCache {
public:
    // Records the nonce; false when it was already recorded and not yet pruned.
    bool claim(const std::string& nonce, std::int64_t nowMs, std::int64_t windowMs);

private:
    std::mutex mu_;  // guards seen_ and order_
    std::unordered_set<std::string> seen_;
    std::deque<std::pair<std::int64_t, std::string>> order_;  // arrival time, nonce
};

}  // namespace skyfold::emulator
