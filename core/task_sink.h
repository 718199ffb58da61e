// Where new cloud operations go. The task queue (sync/task_queue.h) is the one real sink;
// the provider's callbacks see only this interface, so they depend on no part of the engine.
//
// Threads: every call may be made from any thread, concurrently. enqueue copies the task; it
// does not report failure (a task that cannot be kept is logged by the sink) and throws only
// std::bad_alloc.
#pragma once

#include <cstdint>
#include <string>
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

    // A delete about to happen locally: `task` is its Delete task and `inode` the item's
    // inode before the delete. Kept durably (across a kill) until the task itself is queued,
    // so a run that ends between the local delete and the enqueue still sends it to the
    // cloud when it starts again. False when it could not be kept (logged).
    virtual bool noteDeleteIntent(const SyncTask& task, std::uint64_t inode) = 0;
    // The item at `path` was moved away instead of deleted: its intent, if any, is dropped.
    virtual void dropDeleteIntent(const std::wstring& path) = 0;
};

}  // namespace skyfold
