// The sync engine: how local changes in the sync root reach the cloud.
//
//  - the change callback (onLocalChanges, on the watcher's thread, fed by the filter that
//    serves the sync root) reacts to pin and unpin, to new items and to items moved in; new
//    folders in a top-level folder are queued at once; a new file whose writer closed it and
//    did not open it for writing again within the settle time is complete and goes through the
//    upload eligibility check at once; other new files wait in the pending copies until their
//    write time stays the same over one pass of the copy-completion thread;
//  - items created anywhere else, refused types and files added without storage are moved to
//    the user's trash with a notification;
//  - the task worker creates items in the cloud (processAddTask) and pushes deletes
//    (processDeleteTask);
//  - the periodic refresh re-enables folder population about once a minute when idle;
//  - runWatchAndWait runs all of it on the main thread until the stop flag is set.
//
// Threads: onLocalChanges on the watcher thread, runCopyCompletion and runPeriodicRefresh on
// threads of their own, the processors on the task workers, several at once. pendingMu_ guards the pending copies
// (and makes "not a placeholder yet, so pending" and "converted and queued" exclude each
// other); the last seen write times belong to the copy-completion thread; the write settle
// has its own lock. Everything else is either immutable after construction or atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/sync_activity.h"
#include "platform/thread_annotations.h"
#include "sync/directory_watcher.h"
#include "sync/service_return_watch.h"
#include "sync/sync_services.h"
#include "sync/task_queue.h"
#include "sync/write_settle.h"

namespace skyfold {

// The engine's pacing. Production uses the defaults; tests shorten them.
struct SyncTimings {
    std::chrono::milliseconds batchPeriod{3000};       // a change batch at most this often
    std::chrono::milliseconds copyPass{1000};          // copy-completion passes
    std::chrono::milliseconds refreshCheck{2000};      // periodic refresh checks
    std::chrono::milliseconds refreshInterval{60000};  // minimum time between refreshes
    std::chrono::milliseconds watcherPoll{1000};       // watch-and-wait status polls
    std::chrono::milliseconds writeSettle{300};        // a closed file not opened for writing
                                                       // again within this is complete
    // Pauses before asking a service again that could not be reached: the first, doubled
    // after each failure up to the longest (the task worker and the storage query alike).
    std::chrono::milliseconds firstServicePause{TaskQueue::FirstServicePause};
    std::chrono::milliseconds longestServicePause{TaskQueue::LongestServicePause};
    // How long a task given up after its last refused attempt waits before it is tried again.
    std::chrono::milliseconds givenUpPause{TaskQueue::GivenUpPause};
    // Tasks the worker runs at once (uploads, saves, deletes of unrelated items).
    unsigned parallelTasks = 4;
};

// The most tasks a run may have under way at once (the setting's upper bound).
constexpr unsigned MaxParallelTasks = 16;

class SyncEngine {
public:
    // `syncRoot` is the sync root's path; `trashFolder` where refused items go. `stop` is the
    // flag that ends the threads (the process-wide stopRequested in the client); `activity`
    // the bits the periodic refresh waits for (the process's, shared with the provider).
    SyncEngine(SyncServices& services, TaskQueue& queue, std::filesystem::path syncRoot,
               std::filesystem::path trashFolder, std::atomic<bool>& stop, SyncActivity& activity,
               SyncTimings timings = {});
    SyncEngine(const SyncEngine&) = delete;
    SyncEngine& operator=(const SyncEngine&) = delete;

    // Task processing (worker thread). Never throw; failed attempts go to requeueForRetry.
    void processAddTask(TaskQueue& queue, SyncTask& task);
    void processDeleteTask(TaskQueue& queue, SyncTask& task);
    void processRenameTask(TaskQueue& queue, SyncTask& task);
    // Saves the local content of a cloud file as a new version of its item; when the cloud's
    // version changed since the local edit began, the local content becomes a conflict copy.
    void processUpdateTask(TaskQueue& queue, SyncTask& task);
    TaskQueue::Processors processors();

    // Local changes (watcher thread). Errors from status queries leave the callback.
    // Write events (opened for writing, closed after writing) feed the write settle.
    void onLocalChanges(std::vector<FileChangeInfo>& batch);
    void onItemAdded(const std::wstring& path);
    // The content of the item at `path` changed locally (written and closed, truncated, or
    // replaced by a rename). A cloud file whose content is no longer in sync waits, like a new
    // file, until its write time stays the same over a copy-completion pass, and is then queued
    // as an Update; an ordinary item goes the way of a new one.
    void onContentChanged(const std::wstring& path);
    // Queues an Update for a cloud file not in sync, unless one is pending; true when the item
    // is a cloud file (whether or not anything was queued).
    bool queueUpdateIfEdited(const std::wstring& path);
    // Moves the file's local content to a conflict copy beside it (a new item to upload, the
    // user told which), so that the original name shows the cloud's version again.
    void keepAsConflictCopy(const std::wstring& path);

    // Copy completion: the thread body, one pass of it, and the files whose writers are done.
    void runCopyCompletion();
    void copyCompletionPass();
    void completeSettledCopies();
    std::vector<std::wstring> pendingCopies() const;

    // Upload eligibility (copy-completion thread) and the user notification. A file whose
    // eligibility cannot be decided because the remaining storage is unknown waits; each
    // copy-completion pass asks for the storage again after a growing pause (at once when the
    // service has answered something else meanwhile) and checks the waiting files once it is
    // known.
    void checkAndQueueUpload(const std::wstring& path);
    void recheckStorageWaiters();
    std::vector<std::wstring> filesWaitingForStorage() const;
    // At start, after the queue is loaded: every item below the top-level folders that has no
    // cloud identity and no pending task goes through the way of a new item again.
    void queueUnsavedItems();
    void showTrayMessage(const std::wstring& text);

    // Periodic refresh: the thread body, one check of it, and the folder walk.
    void runPeriodicRefresh();
    void periodicRefreshCheck();
    void refreshFolderPopulation(const std::wstring& folder);
    void setLastRefreshTime(std::int64_t millis) { lastRefresh_.store(millis); }
    // Removes the second records that late copies of settled saves made (refresh thread).
    void sweepLateCopies();
    const SyncTimings& timings() const { return timings_; }

    // The main loop: watcher, copy-completion and refresh threads, task worker; returns once
    // the stop flag is set and everything it started has ended (the worker included).
    void runWatchAndWait();
    DirectoryWatcher& watcher() { return watcher_; }

private:
    // After a failed attempt: held for the service when it heals by waiting, else counted;
    // a task given up after its last attempt is logged with `reason` and the user is told.
    void retryLater(TaskQueue& queue, SyncTask& task, CallFailure failure, const std::wstring& reason);
    struct SavedContent;
    // The cloud id of an item named `name` in the folder `parentId`: a folder, or a file of
    // `content` (its object name when known, else its MD5); empty when there is none. Throws
    // when the listing cannot be had.
    std::wstring findSavedCopy(const std::wstring& parentId, const std::string& name, bool isDirectory,
                               const SavedContent& content);
    // After a creating save of `path` as `cloudId`: when the item was removed locally while
    // the save was on its way (its delete found no identity to send), the new cloud item
    // would be left behind; its delete is queued instead. True when it was.
    // An item of `task` that moved (noted in the queue) is not gone.
    bool deleteSavedIfGone(TaskQueue& queue, const SyncTask& task, const std::wstring& path, const std::wstring& cloudId,
                           const std::wstring& parentId, bool isDirectory);
    void holdForStorage(const std::wstring& path, std::int64_t remaining);
    bool waitingForStorage() const;  // an outage of the storage query is known
    // Ends the task worker's pause once the service has answered since it began, or once its
    // address accepts connections again after it did not during the pause.
    void resumeQueueWhenServiceAnswers();
    void refuseItem(const std::wstring& path);
    void removeRefusedFile(const std::wstring& path);
    // A new item whose path is too long for the task file stays local: logged, and the user
    // is told which one.
    void reportPathTooLong(const std::wstring& path);
    void rescanForNewItems();
    // What a file whose writer is done is to the engine now.
    enum class SettledCopy { Complete, ParentNotKnown, NotNew };
    SettledCopy settledCopyState(const std::wstring& path);
    bool sleepUnlessStopped(std::chrono::milliseconds period);
    bool isTopLevelFolderItself(const std::filesystem::path& path) const;
    // At start: the deletes an earlier run noted but may not have queued. One whose item is
    // gone, or is another item now (another inode or cloud id), happened: its task is queued.
    // One whose item is still there as it was never happened and is dropped. One whose item
    // was moved (a rename intent left beside it leads to the item) is dropped. One that cannot
    // be judged (the sync root not connected, the item not readable) is kept for a later start.
    void settleDeleteIntents();
    // At start: the renames an earlier run noted but may not have pushed. One whose item is at
    // the new name as it was (inode and cloud id) is queued as a Rename task; any other is
    // dropped. While the sync root is not connected all are kept.
    void settleRenameIntents();
    // Whether the sync root is connected, so that a missing item is truly gone.
    bool syncRootSeen();
    // Whether the item at `path` is the one of this inode and cloud id.
    bool holdsItem(const std::wstring& path, std::uint64_t inode, const std::string& cloudId);
    // Where the item that was at `from` is now, by the earlier run's rename intents; nullopt
    // when they do not lead to it.
    std::optional<std::wstring> movedTo(const std::vector<RenameIntent>& renames, const std::wstring& from,
                                        std::uint64_t inode, const std::string& cloudId);

    SyncServices& services_;
    TaskQueue& queue_;
    const std::filesystem::path syncRoot_;
    const std::filesystem::path trashFolder_;
    std::atomic<bool>& stop_;
    SyncActivity& activity_;
    const SyncTimings timings_;

    mutable Mutex pendingMu_;
    std::set<std::wstring> pendingCopies_ GUARDED_BY(pendingMu_);
    std::set<std::wstring> requeuedAtStart_ GUARDED_BY(pendingMu_);  // placeholders queued again
    std::map<std::wstring, std::int64_t> lastSeenWriteTimes_;  // copy-completion thread only
    WriteSettle settle_;
    std::set<std::wstring> storageWait_ GUARDED_BY(pendingMu_);
    bool storageNoticeShown_ GUARDED_BY(pendingMu_) = false;
    // Copy-completion thread only: when to ask for the storage again, and what the service
    // had answered then; what it had answered when the worker's pause began.
    std::chrono::steady_clock::time_point nextStorageProbe_{};
    std::chrono::milliseconds storagePause_;
    std::uint64_t answersAtStorageProbe_ = 0;
    std::optional<std::uint64_t> answersAtQueuePause_;
    ServiceReturnWatch queueReturn_;    // copy-completion thread only
    ServiceReturnWatch storageReturn_;  // copy-completion thread only

    // What a creating save of a file stores: its content's MD5, the object name it was
    // uploaded under (unique to that upload) and its size; an empty name and size -1 when not
    // known.
    struct SavedContent {
        std::string md5;
        std::string objectName;
        std::int64_t size = -1;
    };
    // A creating save whose outcome is open (no reply, a cut reply, a refusal that a copy
    // sent twice may explain): the item it makes may be in the cloud, or may still come to be
    // there (a copy held back in transit). Its next try looks in the listing first (by object
    // name for a file) and, when the item is not there, saves the same record signed anew.
    // The uploads an earlier run may have left under way are kept without a record (filled
    // before the workers start): their next try looks for the content by its MD5.
    struct UncertainSave {
        nlohmann::json record;  // the creating record sent; null: not known
        SavedContent content;
        LocalItem uploaded;        // the version of the file it saves
        std::int64_t savedAt = 0;  // its "lastModified"
        bool resendable = true;    // false after a refusal: only looked for, then made anew
    };
    void keepUncertainSave(const std::wstring& path, UncertainSave save) EXCLUDES(uncertainMu_);
    void forgetUncertainSave(const std::wstring& path) EXCLUDES(uncertainMu_);
    // The save kept for `path`, else (with an inode) one kept for the same file under the name
    // it had then, which is kept under `path` from now on.
    std::optional<UncertainSave> uncertainSave(const std::wstring& path, std::uint64_t inode = 0) EXCLUDES(uncertainMu_);
    // After a save of open outcome was settled as `kept`, a copy of it still in transit may
    // make a second record later: of the same object for a file, an empty folder of the same
    // name for a folder. The parent's listing is checked for one (at once, then at each
    // refresh interval for LateCopyWindow) and such a record is removed.
    static constexpr std::chrono::milliseconds LateCopyWindow{10 * 60 * 1000};
    struct LateCopyWatch {
        std::string parentId;
        std::string name;
        bool isDirectory = false;
        SavedContent content;
        std::string kept;       // the cloud id of the item the file has
        std::int64_t until = 0;  // milliseconds since the epoch
        std::int64_t nextCheck = 0;
    };
    void watchForLateCopies(const std::wstring& parentId, const std::string& name, bool isDirectory,
                            const SavedContent& content, const std::wstring& kept) EXCLUDES(uncertainMu_);
    // Whether the item `cloudId` (named as the watched save) is a late copy of it; `unknown`
    // is set when that could not be asked.
    bool isLateCopy(const LateCopyWatch& watch, const std::string& cloudId, bool& unknown);
    // One check of the parent of `watch` at `now` (milliseconds); throws on a reply of an
    // unexpected shape.
    void sweepLateCopies(const LateCopyWatch& watch, std::int64_t now) EXCLUDES(uncertainMu_);
    Mutex uncertainMu_;
    std::map<std::wstring, UncertainSave> uncertainSaves_ GUARDED_BY(uncertainMu_);
    std::vector<LateCopyWatch> lateCopies_ GUARDED_BY(uncertainMu_);

    std::atomic<std::int64_t> lastRefresh_{0};
    DirectoryWatcher watcher_;
};

}  // namespace skyfold
