// The task queue's side of the user's pause: the workers look at the gate before they take a
// task, and a change of the gate wakes them.
#include "sync/task_queue.h"

namespace skyfold {

void TaskQueue::holdWhilePaused(TransferGate& gate) {
    gate_ = &gate;
    gateListener_ = gate.addListener([this] {
        // Taking the lock once orders this wake after a worker's look at the gate, so a
        // worker about to wait cannot miss it.
        { MutexLock lock(mu_); }
        wake_.notify_all();
    });
}

}  // namespace skyfold
