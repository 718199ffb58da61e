/*
 * Supplies the real-time and monotonic clock readings behind LogClock::system, which every caller
 * gets as one shared instance.
 */
#include "log/log_clock.h"

#include <ctime>

namespace skyfold {
namespace {

struct SystemLogClock final : LogClock {
    std::int64_t wallSeconds() const override { return static_cast<std::int64_t>(std::time(nullptr)); }
    std::int64_t wallMilliseconds() const override {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        // Whole milliseconds; the nanosecond fraction is truncated.
        return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }
    std::uint64_t tickMs() const override {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec / 1000000);
    }
};

}  // namespace

const LogClock& LogClock::system() {
    // Allocated once and never deleted, so the clock stays usable during static destruction.
    static const SystemLogClock* clock = new SystemLogClock();
    return *clock;
}

}  // namespace skyfold
