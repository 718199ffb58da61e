// HydrationActive in busyFlags stays set while any hydration is being prepared or its
// download runs: the bit is set by the first and cleared by the last of overlapping
// activities. Any thread; scope-bound.
#pragma once

#include <mutex>

#include "host/shared_state.h"

namespace skyfold {

class HydrationActivity {
public:
    HydrationActivity() {
        std::lock_guard lock(mu());
        if (count()++ == 0) busyFlags.fetch_or(HydrationActive);
    }
    ~HydrationActivity() {
        std::lock_guard lock(mu());
        if (--count() == 0) busyFlags.fetch_and(static_cast<std::uint8_t>(~HydrationActive));
    }
    HydrationActivity(const HydrationActivity&) = delete;
    HydrationActivity& operator=(const HydrationActivity&) = delete;

private:
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static int& count() {
        static int c = 0;
        return c;
    }
};

}  // namespace skyfold
