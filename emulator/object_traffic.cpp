/*
 * Sleeps one transfer down to a fixed rate, measured from when its Pacer was made.
 */
#include "emulator/object_traffic.h"

#include <thread>

namespace skyfold::emulator {

void Pacer::move(std::size_t bytes) {
    if (rate_ <= 0) return;
    moved_ += bytes;
    // At 1000 bytes/s, 2500 moved bytes are due 2.5 s after start_; when the transfer is already
    // late, sleep_until returns at once.
    const auto due = start_ + std::chrono::microseconds(static_cast<std::int64_t>(
                                  static_cast<double>(moved_) * 1e6 / static_cast<double>(rate_)));
    std::this_thread::sleep_until(due);
}

}  // namespace skyfold::emulator
