// Notices that a service which refused connections accepts them again, so that work waiting
// for it goes on within seconds instead of at the end of a pause of up to a minute. Only a
// change from refusing to accepting counts: a service that is up but failing (5xx, unreadable
// replies) keeps the waiting work on its growing pauses.
//
// Owned and called by one thread; no locking. cameBack() blocks for the address probe (about
// half a second at most, see SyncServices::serviceAcceptsConnections).
#pragma once

#include <chrono>

#include "sync/sync_services.h"

namespace skyfold {

class ServiceReturnWatch {
public:
    static constexpr std::chrono::seconds ProbePeriod{2};

    // A new wait begins: nothing has been refused in it yet.
    void reset() {
        refusedInWait_ = false;
        nextProbe_ = {};
    }
    // Tries the address at most every ProbePeriod; true (once) when it accepts after it
    // refused during this wait.
    bool cameBack(SyncServices& services) {
        const auto now = std::chrono::steady_clock::now();
        if (now < nextProbe_) return false;
        nextProbe_ = now + ProbePeriod;
        if (!services.serviceAcceptsConnections()) {
            refusedInWait_ = true;
            return false;
        }
        const bool back = refusedInWait_;
        refusedInWait_ = false;
        return back;
    }

private:
    bool refusedInWait_ = false;
    std::chrono::steady_clock::time_point nextProbe_{};
};

}  // namespace skyfold
