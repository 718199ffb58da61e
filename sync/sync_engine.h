// The sync engine: how local changes in the sync root reach the cloud.
//
//  - the change callback (onLocalChanges, on the watcher's thread) reacts to pin and unpin,
//    to new items and to items moved in; new folders in a top-level folder are queued at once,
//    new files wait in the pending copies until their write time stays the same over one pass
//    of the copy-completion thread, then go through the upload eligibility check;
//  - items created anywhere else, refused types and files added without storage are moved to
//    the user's trash with a notification;
//  - the task worker creates items in the cloud (processAddTask) and pushes deletes
//    (processDeleteTask);
//  - the periodic refresh re-enables folder population about once a minute when idle;
//  - runWatchAndWait runs all of it on the main thread until the stop flag is set.
//
// Threads: onLocalChanges on the watcher thread, runCopyCompletion and runPeriodicRefresh on
// threads of their own, the processors on the task worker. pendingMu_ guards the pending copies;
// the last seen write times belong to the copy-completion thread. Everything else is either
// immutable after construction or atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sync/directory_watcher.h"
#include "sync/sync_services.h"
#include "sync/task_queue.h"

namespace skyfold {

// The engine's pacing. Production uses the defaults; tests shorten them.
struct SyncTimings {
    std::chrono::milliseconds batchPeriod{3000};       // a change batch at most this often
    std::chrono::milliseconds copyPass{1000};          // copy-completion passes
    std::chrono::milliseconds refreshCheck{2000};      // periodic refresh checks
    std::chrono::milliseconds refreshInterval{60000};  // minimum time between refreshes
    std::chrono::milliseconds watcherPoll{1000};       // watch-and-wait status polls
};

class SyncEngine {
public:
    // `syncRoot` is the sync root's path; `trashFolder` where refused items go. `stop` is the
    // flag that ends the threads (the process-wide stopRequested in the client).
    SyncEngine(SyncServices& services, TaskQueue& queue, std::filesystem::path syncRoot,
               std::filesystem::path trashFolder, std::atomic<bool>& stop, SyncTimings timings = {});
    SyncEngine(const SyncEngine&) = delete;
    SyncEngine& operator=(const SyncEngine&) = delete;

    // Task processing (worker thread). Never throw; failed attempts go to requeueForRetry.
    void processAddTask(TaskQueue& queue, SyncTask& task);
    void processDeleteTask(TaskQueue& queue, SyncTask& task);
    TaskQueue::Processors processors();

    // Local changes (watcher thread). Errors from status queries leave the callback.
    void onLocalChanges(std::vector<FileChangeInfo>& batch);
    void onItemAdded(const std::wstring& path);

    // Copy completion: the thread body, and one pass of it.
    void runCopyCompletion();
    void copyCompletionPass();
    std::vector<std::wstring> pendingCopies() const;

    // Upload eligibility (copy-completion thread) and the user notification.
    void checkAndQueueUpload(const std::wstring& path);
    void showTrayMessage(const std::wstring& text);

    // Periodic refresh: the thread body, one check of it, and the folder walk.
    void runPeriodicRefresh();
    void periodicRefreshCheck();
    void refreshFolderPopulation(const std::wstring& folder);
    void setLastRefreshTime(std::int64_t millis) { lastRefresh_.store(millis); }

    // The main loop: watcher, copy-completion and refresh threads, task worker; returns once
    // the stop flag is set and everything it started has ended (the worker included).
    void runWatchAndWait();
    DirectoryWatcher& watcher() { return watcher_; }

private:
    void refuseItem(const std::wstring& path);
    void removeRefusedFile(const std::wstring& path);
    // A new item whose path is too long for the task file stays local: logged, and the user
    // is told which one.
    void reportPathTooLong(const std::wstring& path);
    void rescanForNewItems();
    bool sleepUnlessStopped(std::chrono::milliseconds period);
    bool isTopLevelFolderItself(const std::filesystem::path& path) const;

    SyncServices& services_;
    TaskQueue& queue_;
    const std::filesystem::path syncRoot_;
    const std::filesystem::path trashFolder_;
    std::atomic<bool>& stop_;
    const SyncTimings timings_;

    mutable std::mutex pendingMu_;
    std::set<std::wstring> pendingCopies_;  // guarded by pendingMu_
    std::map<std::wstring, std::int64_t> lastSeenWriteTimes_;  // copy-completion thread only

    std::atomic<std::int64_t> lastRefresh_{0};
    DirectoryWatcher watcher_;
};

}  // namespace skyfold
