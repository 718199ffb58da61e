// The process-wide queue of cloud operations, its worker thread and its task file.
//
// Producers (local change handling, the delete notification, retries) call enqueue from any
// thread. One worker takes the tasks in arrival order and hands each to the processor of its
// kind; the processors report a failed attempt with requeueForRetry. The pending tasks are
// mirrored into the task file after every enqueue and after every processed task; the file is
// replaced atomically (temporary file, flushed, renamed over), so a crash or a full disk in the
// middle of a rewrite leaves the previous complete list.
//
// Lifecycle: the queue loads its file when it is created; the worker runs between start() and
// stop(). The client starts it once the sync root is connected (tasks left by an earlier run then
// resume at once) and stops it before disconnecting, so no task is processed against a missing
// mount. stop() finishes the task in hand and leaves the others pending in the file.
//
// Locking: mu_ guards the pending list, the running flag and every read and write of the task
// file; it is never held while a task is processed. lifecycleMu_ serialises start and stop and
// is taken before mu_.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "sync/sync_task.h"

namespace skyfold {

class TaskQueue {
public:
    // A processor runs one task on the worker thread. It must not throw (anything that escapes
    // is logged and counts as processed) and reports a failed attempt with requeueForRetry.
    using Processor = std::function<void(TaskQueue&, SyncTask&)>;
    struct Processors {
        Processor add;     // SyncTaskKind::Add
        Processor remove;  // SyncTaskKind::Delete
    };

    static constexpr unsigned MaxAttempts = 5;

    // The process-wide queue on "TaskQueueData.dat" in applicationFolder(); created (and its file
    // loaded) on the first call, thread-safely; lives until the process ends.
    static TaskQueue& instance();
    static std::filesystem::path defaultTaskFilePath();

    // A queue on the given task file, loaded at once; the worker is not started.
    explicit TaskQueue(std::filesystem::path taskFile);
    ~TaskQueue();  // stop()
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    // Starts the worker with these processors; does nothing while it already runs.
    void start(Processors processors);
    // Lets the worker finish the task in hand and waits for it to end. Idempotent.
    void stop();
    bool isRunning() const;

    // Appends a copy at the back (no de-duplication), wakes the worker, rewrites the file.
    void enqueue(const SyncTask& task);
    // After a failed attempt: counts it; below MaxAttempts the task rejoins at the back,
    // otherwise it is dropped without a message.
    void requeueForRetry(SyncTask& task);

    void saveTaskFile();
    // Replaces the pending list with the file's records (a missing file gives an empty list;
    // a trailing partial record is ignored; a record whose path has no NUL is skipped with an
    // ERR line and the records after it still load).
    void loadTaskFile();

    std::vector<SyncTask> pendingTasks() const;

    // What is waiting, for a status report: the count and the first `firstCount` tasks
    // (path, kind, failed attempts so far). Copies only those under the lock.
    struct WaitingTask {
        std::wstring path;
        std::uint8_t kind = 0;
        unsigned attempts = 0;
    };
    struct Snapshot {
        std::size_t count = 0;
        std::vector<WaitingTask> first;
    };
    Snapshot snapshot(std::size_t firstCount) const;
    const std::filesystem::path& taskFilePath() const { return taskFile_; }

private:
    void workerLoop();
    void saveLocked();  // requires mu_

    const std::filesystem::path taskFile_;

    std::mutex lifecycleMu_;  // order: lifecycleMu_ before mu_
    std::thread worker_;      // guarded by lifecycleMu_

    mutable std::mutex mu_;
    std::condition_variable wake_;
    std::deque<SyncTask> pending_;  // guarded by mu_
    bool running_ = false;          // guarded by mu_
    Processors processors_;         // written before the worker starts, read by it
    bool lastSaveFailed_ = false;   // guarded by mu_
};

}  // namespace skyfold
