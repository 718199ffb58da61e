// The clocks the log writer reads: the wall-clock second (time stamps, the configuration
// reload check) and a monotonic millisecond count (milliseconds of time stamps). Tests
// hand the writer their own clock instead of sleeping. Implementations must be callable
// from any thread at the same time.
#pragma once

#include <cstdint>

namespace skyfold {

struct LogClock {
    virtual ~LogClock() = default;
    // Seconds since the epoch.
    virtual std::int64_t wallSeconds() const = 0;
    // Milliseconds since the epoch (the same wall clock, with its fraction of a second).
    virtual std::int64_t wallMilliseconds() const = 0;
    // Milliseconds of a monotonic clock; never wraps.
    virtual std::uint64_t tickMs() const = 0;

    // The real clocks; never destroyed.
    static const LogClock& system();
};

}  // namespace skyfold
