// Where new cloud operations go. The task queue (sync/task_queue.h) is the one real sink;
// the provider's callbacks see only this interface, so they depend on no part of the engine.
//
// Threads: both calls may be made from any thread, concurrently. enqueue copies the task; it
// does not report failure (a task that cannot be kept is logged by the sink) and throws only
// std::bad_alloc.
#pragma once

#include <vector>

#include "core/sync_task.h"

namespace skyfold {

class TaskSink {
public:
    virtual ~TaskSink() = default;
    // Appends a copy of `task` to the operations still to run.
    virtual void enqueue(const SyncTask& task) = 0;
    // Copies of the operations waiting to start (not those under way), in their order.
    virtual std::vector<SyncTask> pendingTasks() const = 0;
};

}  // namespace skyfold
