/*
 * Implements the gate's token buckets and its pause. Each call that uses a bucket first refills it
 * from the time since its last refill, capped at one second of the rate. Uploads are granted only
 * what the level covers. Downloads charge the whole size and may drive the level negative, after
 * which mayContinue stays false until refills bring it back above zero.
 */
#include "core/transfer_gate.h"

#include <algorithm>
#include <vector>

namespace skyfold {

void TransferGate::refill(Bucket& b, std::chrono::steady_clock::time_point now) {
    if (b.rate == 0) return;
    const double seconds = std::chrono::duration<double>(now - b.filled).count();
    b.filled = now;
    // Example: at rate 10000, a level of -15000 refilled 0.3 s later becomes -15000 + 3000 =
    // -12000; a level of 9000 would reach 12000 and be capped at 10000.
    b.level = std::min(static_cast<double>(b.rate), b.level + seconds * static_cast<double>(b.rate));
}

void TransferGate::setPaused(bool paused) {
    std::vector<Listener> toCall;
    {
        MutexLock lock(mu_);
        // The exchange under the lock makes the check and the change one step, so two concurrent
        // calls with the same value notify only once.
        if (paused_.exchange(paused) == paused) return;
        for (const auto& [key, listener] : listeners_) toCall.push_back(listener);
    }
    // Listeners are copied and called after the lock is released, so a listener may call back into
    // the gate.
    for (const Listener& listener : toCall) listener();
}

void TransferGate::setLimit(Direction direction, std::uint64_t bytesPerSecond) {
    MutexLock lock(mu_);
    Bucket& b = bucket(direction);
    b.rate = bytesPerSecond;
    b.level = static_cast<double>(bytesPerSecond);
    b.filled = std::chrono::steady_clock::now();
}

std::uint64_t TransferGate::limit(Direction direction) const {
    MutexLock lock(mu_);
    return direction == Direction::Upload ? upload_.rate : download_.rate;
}

std::size_t TransferGate::grantUpload(std::size_t wanted) {
    if (paused_.load()) return 0;
    MutexLock lock(mu_);
    Bucket& b = upload_;
    if (b.rate == 0) return wanted;
    refill(b, std::chrono::steady_clock::now());
    if (b.level < 1) return 0;
    const std::size_t granted = std::min(wanted, static_cast<std::size_t>(b.level));
    b.level -= static_cast<double>(granted);
    return granted;
}

bool TransferGate::takeDownload(std::size_t size) {
    MutexLock lock(mu_);
    Bucket& b = download_;
    if (b.rate == 0) return true;
    refill(b, std::chrono::steady_clock::now());
    if (b.level <= 0) return false;
    b.level -= static_cast<double>(size);
    return true;
}

bool TransferGate::mayContinue(Direction direction) {
    if (direction == Direction::Upload && paused_.load()) return false;
    MutexLock lock(mu_);
    Bucket& b = bucket(direction);
    if (b.rate == 0) return true;
    refill(b, std::chrono::steady_clock::now());
    return direction == Direction::Upload ? b.level >= 1 : b.level > 0;
}

std::uint64_t TransferGate::addListener(Listener listener) {
    MutexLock lock(mu_);
    const std::uint64_t key = nextKey_++;
    listeners_.emplace(key, std::move(listener));
    return key;
}

void TransferGate::removeListener(std::uint64_t key) {
    MutexLock lock(mu_);
    listeners_.erase(key);
}

}  // namespace skyfold
