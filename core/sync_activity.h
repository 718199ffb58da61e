// The activity that the periodic refresh waits for: one byte of activity bits, `busyFlags`,
// 0 at start. Bit `RefreshPending` is set by the periodic refresh and cleared when a folder
// listing has answered the filter; bit `HydrationActive` stays set while any hydration is
// being prepared or its download runs (the first of overlapping hydrations sets it, the last
// clears it). The refresh runs only while the whole byte is 0.
//
// The host creates one SyncActivity per process and hands it by reference to the provider
// (ProviderBindings) and to the sync engine. Threads: any; the bits change only with atomic
// OR and AND, so no writer overwrites the other bit; the hydration count is guarded by mu_.
// Nothing here fails or throws.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/thread_annotations.h"

namespace skyfold {

constexpr std::uint8_t RefreshPending = 1;   // set by the periodic refresh, cleared by a listing
constexpr std::uint8_t HydrationActive = 2;  // set and cleared by hydration

class SyncActivity {
public:
    SyncActivity() = default;
    SyncActivity(const SyncActivity&) = delete;
    SyncActivity& operator=(const SyncActivity&) = delete;

    // The activity bits as they are now.
    std::uint8_t busyFlags() const { return busyFlags_.load(); }
    // The periodic refresh has asked for listings; the next listing answer clears it.
    void markRefreshPending() { busyFlags_.fetch_or(RefreshPending); }
    // A folder listing has answered the filter.
    void listingAnswered() { busyFlags_.fetch_and(static_cast<std::uint8_t>(~RefreshPending)); }
    // Back to 0 (tests and benchmarks that reuse one process for several runs).
    void reset() { busyFlags_.store(0); }

    // Holds HydrationActive while it lives; scopes may overlap on any threads.
    class HydrationScope {
    public:
        explicit HydrationScope(SyncActivity& activity) : activity_(activity) { activity_.hydrationBegan(); }
        ~HydrationScope() { activity_.hydrationEnded(); }
        HydrationScope(const HydrationScope&) = delete;
        HydrationScope& operator=(const HydrationScope&) = delete;

    private:
        SyncActivity& activity_;
    };

    void hydrationBegan() EXCLUDES(mu_) {
        MutexLock lock(mu_);
        if (hydrations_++ == 0) busyFlags_.fetch_or(HydrationActive);
    }
    void hydrationEnded() EXCLUDES(mu_) {
        MutexLock lock(mu_);
        if (--hydrations_ == 0) busyFlags_.fetch_and(static_cast<std::uint8_t>(~HydrationActive));
    }

private:
    std::atomic<std::uint8_t> busyFlags_{0};
    Mutex mu_;
    int hydrations_ GUARDED_BY(mu_) = 0;
};

}  // namespace skyfold
