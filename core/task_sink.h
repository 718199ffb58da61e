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

// A rename about to happen locally: the item at `from` (its inode and cloud id then) is to
// become `to`.
struct RenameIntent {
    std::wstring from;
    std::wstring to;
    bool isDirectory = false;
    std::string cloudId;
    std::uint64_t inode = 0;
    bool fromEarlierRun = false;  // loaded from the file, not noted since
};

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
    // cloud when it starts again. Intents belong to items, not paths: one per cloud id (the
    // task's), which replaces an earlier one of that item; another item at the same path
    // never touches it. False when it could not be kept (logged).
    virtual bool noteDeleteIntent(const SyncTask& task, std::uint64_t inode) = 0;
    // The item with this cloud id was moved away instead of deleted: its intent, if any, is
    // dropped.
    virtual void dropDeleteIntent(const std::string& cloudId) = 0;

    // A rename about to happen locally. Kept durably until the rename has reached the cloud
    // (dropRenameIntent) or its Rename task for `to` is queued, so a run that ends between
    // the local rename and its push still sends the new name when it starts again. One
    // intent per item (its cloud id) and from/to pair. False when it could not be kept
    // (logged).
    virtual bool noteRenameIntent(const RenameIntent& intent) = 0;
    // The item's rename from `from` to `to` has reached the cloud, or will not happen.
    virtual void dropRenameIntent(const std::string& cloudId, const std::wstring& from, const std::wstring& to) = 0;

    // The item at `from` (a folder with all it holds) is about to move to `to`, called before
    // the local move is allowed. The tasks that create or save an item there (Add, Update),
    // waiting or under way, follow it: one waiting finds the item at its new path, and one
    // under way saves it under its new name or pushes that name after its save.
    virtual void noteMove(const std::wstring& from, const std::wstring& to) = 0;
};

}  // namespace skyfold
