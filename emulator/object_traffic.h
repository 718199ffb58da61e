// The object store's traffic: how many body bytes the uploads brought in and the downloads
// sent out since the server started (the test API shows them, so a test can watch a transfer
// move or stand still), and the pace each transfer may move at (the test API sets it, so a
// large transfer is still under way when a test acts on it).
//
// Threads: ObjectTraffic is shared by every request worker (atomics only); a Pacer belongs to
// one transfer and is used on that transfer's worker thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace skyfold::emulator {

struct ObjectTraffic {
    std::atomic<std::uint64_t> received{0};  // PUT body bytes taken from the uploaders
    std::atomic<std::uint64_t> sent{0};      // GET body bytes handed to the downloaders
    // The most bytes per second one transfer's body moves at; 0: as fast as it can.
    std::atomic<std::int64_t> bytesPerSecond{0};
};

// Holds one transfer to its pace: move(n) waits until n more bytes are due at the pace read
// when the transfer began (no wait without a pace).
class Pacer {
public:
    explicit Pacer(const ObjectTraffic& traffic)
        : rate_(traffic.bytesPerSecond.load()), start_(std::chrono::steady_clock::now()) {}
    void move(std::size_t bytes);

private:
    std::int64_t rate_;
    std::chrono::steady_clock::time_point start_;
    std::uint64_t moved_ = 0;
};

}  // namespace skyfold::emulator
