// The process-wide queue of cloud operations, its worker thread and its task file.
//
// Producers (local change handling, the delete notification, retries) call enqueue from any
// thread. Workers (one, or as many as start() is given) take the tasks in arrival order and
// hand each to the processor of its kind; several run at once, but a task never starts before
// an earlier one of the same item, or of a folder and what is inside it (sync/task_order.h).
// A task that cannot go on holds nothing else: it waits in its place for its own backoff
// (1 s, doubled after each failed attempt up to 60 s) and only the later tasks of its own item
// (or folder) wait behind it. The processors report a refused attempt with requeueForRetry: it
// counts, and after MaxAttempts the task is given up: it stays in the queue and the task file,
// marked given up (shown in the status), and is tried again after GivenUpPause and at the next
// start. A failure that heals by waiting (no answer from the service) is reported with
// holdForService: it does not count, and the queue as a whole pauses before the next try, 1 s
// at first, doubled after each such failure up to 60 s, back to the first pause after a task
// that did not fail that way. Tasks that were under way when a pause began and fail the same
// way join that pause without lengthening the next one. After a pause one task is tried alone
// until one gets through, and each such probe takes the next task in turn, not the same one.
// The pending tasks, and those under way until their processing ends, are mirrored into the
// task file after every enqueue and after every processed task (a run that ends in the middle
// of a task leaves it for the next run, which carries it out again); the file is replaced atomically (temporary file, flushed, renamed over), so
// a crash or a full disk in the middle of a rewrite leaves the previous complete list; tasks
// that finish while a rewrite runs are written together by the next one, which every caller
// waits for. What the 522-byte record cannot carry (the ids of delete tasks, the given-up
// mark) is kept in a side file beside it ("<task file>.ids", one JSON object a line),
// written the same way before the task file; a reader of the records alone ignores it.
// Deletes about to happen locally (noteDeleteIntent) are kept in a second side file
// ("<task file>.deleting", one JSON object a line, written the same way) until their Delete
// task is in the task file: enqueue drops the intent of the task's item (its cloud id) after
// the task file holds the task. Renames about to happen locally are kept the same way in a third
// ("<task file>.renaming", sync/rename_intents.h) until the rename has reached the cloud or
// its Rename task is in the task file. The engine settles what a run that ended left in
// either when it starts.
//
// Lifecycle: the queue loads its file when it is created; the worker runs between start() and
// stop(). The client starts it once the sync root is connected (tasks left by an earlier run then
// resume at once) and stops it before disconnecting, so no task is processed against a missing
// mount. stop() finishes the task in hand and leaves the others pending in the file.
//
// Locking: mu_ guards the pending list, the tasks in hand, the pause, the running flag and every
// read and write of the task file; it is never held while a task is processed. intentsMu_
// guards the delete intents and their file.
// lifecycleMu_ serialises start and stop and is taken before mu_.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/sync_task.h"
#include "core/task_sink.h"
#include "core/transfer_gate.h"
#include "platform/thread_annotations.h"
#include "sync/rename_intents.h"

namespace skyfold {

class TaskQueue : public TaskSink {
public:
    // A processor runs one task on the worker thread. It must not throw (anything that escapes
    // is logged and counts as processed) and reports a failed attempt with requeueForRetry.
    using Processor = std::function<void(TaskQueue&, SyncTask&)>;
    struct Processors {
        Processor add;     // SyncTaskKind::Add
        Processor remove;  // SyncTaskKind::Delete
        Processor rename;  // SyncTaskKind::Rename
        Processor update = nullptr;  // SyncTaskKind::Update (optional for callers that never queue one)
    };

    static constexpr unsigned MaxAttempts = 5;
    static constexpr std::chrono::milliseconds FirstServicePause{1000};
    static constexpr std::chrono::milliseconds LongestServicePause{60000};
    // A task given up after MaxAttempts refusals is tried again after this (and at the next
    // start), so that a service refusing for a while of maintenance ends nothing for good.
    static constexpr std::chrono::milliseconds GivenUpPause{15 * 60 * 1000};

    // The process-wide queue on "TaskQueueData.dat" in applicationFolder(); created (and its file
    // loaded) on the first call, thread-safely; lives until the process ends.
    static TaskQueue& instance();
    static std::filesystem::path defaultTaskFilePath();

    // A queue on the given task file, loaded at once; the worker is not started.
    explicit TaskQueue(std::filesystem::path taskFile);
    ~TaskQueue();  // stop()
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    // Starts `workers` workers (at least one) with these processors; does nothing while they
    // already run.
    void start(Processors processors, unsigned workers = 1);
    // Lets the workers finish the tasks in hand and waits for them to end. Idempotent.
    void stop();
    // While `gate` is paused no worker takes a task (those under way go on; their uploads
    // stop at the gate by themselves); the workers wake when it opens. Set before start(),
    // once; the gate must outlive the queue (sync/task_queue_pause.cpp).
    void holdWhilePaused(TransferGate& gate);
    bool isRunning() const;

    // Appends a copy at the back (no de-duplication), wakes the worker, rewrites the file.
    void enqueue(const SyncTask& task) override;
    // After a refused attempt (called by the processor on the worker that runs `task`): counts
    // it; below MaxAttempts the task keeps its place, waits for its backoff and true is
    // returned. After the last attempt false is returned (the processor says why) and the task
    // is given up: kept in its place, marked, and tried again after the given-up pause with
    // its count started anew; with `keepWhenGivenUp` false it is dropped instead.
    bool requeueForRetry(SyncTask& task, bool keepWhenGivenUp = true);
    // After a failure that heals by waiting: the task keeps its place with its count
    // unchanged and waits for its backoff, and (called from a worker) the queue pauses before
    // a task is taken again.
    void holdForService(const SyncTask& task);
    // The pauses of one task after failed attempts (tests shorten them): the first, doubled
    // after each, up to the longest; and how long a given-up task waits.
    void setTaskBackoff(std::chrono::milliseconds first, std::chrono::milliseconds longest,
                        std::chrono::milliseconds givenUp);
    // Ends the current pause at once (the service answered again elsewhere), and the pauses of
    // the tasks held for want of an answer.
    void resumeNow();
    // The pauses after failures that heal by waiting (tests shorten them); a task's own
    // pauses after failed attempts take the same steps (until setTaskBackoff sets others).
    void setServicePauses(std::chrono::milliseconds first, std::chrono::milliseconds longest);
    // The pause the worker takes after the next such failure.
    std::chrono::milliseconds nextServicePause() const;
    bool isPausedForService() const;
    // Nothing pending and no task in hand.
    bool isIdle() const;
    // No task in hand, and every pending task given up (waiting for its later try).
    bool isSettled() const;
    // Tasks being processed now.
    std::size_t tasksInHand() const;

    void saveTaskFile();
    // Replaces the pending list with the file's records (a missing file gives an empty list;
    // a trailing partial record is ignored; a record whose path has no NUL is skipped with an
    // ERR line and the records after it still load), and the delete and rename intents with
    // their files'.
    void loadTaskFile();

    // The pending tasks (not those under way), once the task file holds them.
    std::vector<SyncTask> pendingTasks() const override;

    // Delete intents: written to their file before the call returns.
    bool noteDeleteIntent(const SyncTask& task, std::uint64_t inode) override;
    void dropDeleteIntent(const std::string& cloudId) override;
    struct DeleteIntent {
        SyncTask task;
        std::uint64_t inode = 0;
        bool fromEarlierRun = false;  // loaded from the file, not noted since
    };
    // The intents kept now.
    std::vector<DeleteIntent> deleteIntents() const;
    std::filesystem::path intentsFilePath() const;

    // Rename intents: written to their file before the call returns; enqueue of a Rename
    // task drops those of its item (cloud id) and path once the task file holds it.
    bool noteRenameIntent(const RenameIntent& intent) override;
    void dropRenameIntent(const std::string& cloudId, const std::wstring& from, const std::wstring& to) override;
    std::vector<RenameIntent> renameIntents() const { return renames_.all(); }
    // Add and Update tasks of the item at `from` or below it, waiting or under way, take the
    // path it moves to; the task file is rewritten when one changed. A task under way keeps
    // its new path when it goes back to the queue.
    void noteMove(const std::wstring& from, const std::wstring& to) override;
    // Where the item of the task the calling worker has in hand is now (after the moves noted
    // since it was taken); the task's own path on another thread.
    std::wstring currentPath(const SyncTask& task) const;
    const std::filesystem::path& renameIntentsFilePath() const { return renames_.filePath(); }
    // The first `most` pending tasks that workers starting now would take, in order, by the
    // rules they follow: of a queue just loaded, the tasks an earlier run may have had under
    // way when it ended.
    std::vector<SyncTask> firstRunnable(std::size_t most) const;
    // The paths of the add tasks pending or in hand, taken at one moment.
    std::vector<std::wstring> queuedAddPaths() const;

    // What is waiting, for a status report: the count and the first `firstCount` tasks
    // (path, kind, failed attempts so far), tasks under way first. Copies only those under
    // the lock.
    struct WaitingTask {
        std::wstring path;
        std::uint8_t kind = 0;
        unsigned attempts = 0;
        bool givenUp = false;  // given up after MaxAttempts refusals; tried again later
    };
    struct Snapshot {
        std::size_t count = 0;
        std::vector<WaitingTask> first;
    };
    Snapshot snapshot(std::size_t firstCount) const;
    const std::filesystem::path& taskFilePath() const { return taskFile_; }
    std::filesystem::path idsFilePath() const;

private:
    using Clock = std::chrono::steady_clock;
    // A pending task with what the queue knows of it besides the record.
    struct Entry {
        SyncTask task;
        std::uint64_t seq = 0;               // arrival order; a retried task keeps its own
        Clock::time_point notBefore{};       // not tried before this (its backoff)
        std::chrono::milliseconds backoff{0};  // its last pause; 0 before any failure
        bool givenUp = false;
        bool heldForService = false;         // its pause is for want of an answer
        std::wstring path;                   // task.pathText(), kept to spare conversions
    };
    // A task a worker processes now.
    struct InHand {
        std::thread::id worker;
        Entry entry;
        std::uint64_t pauses = 0;  // pausesBegun_ when it was taken
        bool held = false;         // it asked to wait for the service
        bool returned = false;     // it went back to the pending list (retry or hold)
    };
    Entry makeEntryLocked(const SyncTask& task) REQUIRES(mu_);
    // A task returned by the worker that had it in hand (`hand`, or null) with the path its
    // item moved to meanwhile.
    static SyncTask followedMoves(const SyncTask& task, const InHand* hand);
    // Puts `entry` back in the pending list at its place by arrival order.
    void insertInOrderLocked(Entry entry) REQUIRES(mu_);
    // The entry of the task the calling worker has in hand; nullptr on another thread.
    InHand* inHandOfCallerLocked() REQUIRES(mu_);
    // The pause after one more failure of an entry whose last pause was `last`.
    std::chrono::milliseconds nextBackoffLocked(std::chrono::milliseconds last) const REQUIRES(mu_);
    void workerLoop();
    // The indexes of the first `most` pending tasks that may start at `now`, one after
    // another, besides the tasks in hand; the first of them is the next a worker takes. When
    // none may start, `wakeAt` (when given) is set to the earliest end of a backoff that holds
    // one back, or left alone when none does.
    std::vector<std::size_t> runnableLocked(std::size_t most, Clock::time_point now,
                                            std::optional<Clock::time_point>* wakeAt = nullptr) const REQUIRES(mu_);
    // The bytes of the task file and of its side file for the pending list.
    void encodeLocked(std::vector<unsigned char>& bytes, std::string& ids) const REQUIRES(mu_);
    // Writes the task file (and its ids file) until it holds every change made so far; `lock`
    // holds mu_ (and holds it again on return). False when the last write failed (the file
    // keeps an earlier state).
    bool persist(MutexLock& lock) REQUIRES(mu_);
    void loadIdsLocked() REQUIRES(mu_);
    void loadIntentsLocked() REQUIRES(intentsMu_);
    // Rewrites the intents file as intents_ holds them; false when that failed (logged).
    bool persistIntentsLocked() REQUIRES(intentsMu_);

    const std::filesystem::path taskFile_;

    Mutex lifecycleMu_ ACQUIRED_BEFORE(mu_);
    std::vector<std::thread> workers_ GUARDED_BY(lifecycleMu_);

    mutable Mutex mu_;
    std::condition_variable wake_;
    std::deque<Entry> pending_ GUARDED_BY(mu_);  // by arrival order (seq)
    std::uint64_t nextSeq_ GUARDED_BY(mu_) = 1;
    std::uint64_t lastProbeSeq_ GUARDED_BY(mu_) = 0;  // the task the last probe took
    bool running_ GUARDED_BY(mu_) = false;
    Processors processors_;  // written before the workers start, read by them
    bool lastSaveFailed_ GUARDED_BY(mu_) = false;
    std::optional<std::string> savedIds_ GUARDED_BY(mu_);  // the side file as last written
    std::vector<InHand> inHand_ GUARDED_BY(mu_);
    bool paused_ GUARDED_BY(mu_) = false;
    std::chrono::steady_clock::time_point pauseEnd_ GUARDED_BY(mu_){};
    std::uint64_t pausesBegun_ GUARDED_BY(mu_) = 0;
    bool probing_ GUARDED_BY(mu_) = false;  // after a pause, one task at a time
    bool resumeRequested_ GUARDED_BY(mu_) = false;
    std::uint64_t changes_ GUARDED_BY(mu_) = 0;  // changes of the list so far
    std::uint64_t written_ GUARDED_BY(mu_) = 0;  // changes the file holds
    bool writing_ GUARDED_BY(mu_) = false;       // a rewrite runs
    mutable std::condition_variable written_cv_;
    std::chrono::milliseconds firstPause_ GUARDED_BY(mu_){FirstServicePause};
    std::chrono::milliseconds longestPause_ GUARDED_BY(mu_){LongestServicePause};
    std::chrono::milliseconds pause_ GUARDED_BY(mu_){FirstServicePause};
    std::chrono::milliseconds firstBackoff_ GUARDED_BY(mu_){FirstServicePause};
    std::chrono::milliseconds longestBackoff_ GUARDED_BY(mu_){LongestServicePause};
    std::chrono::milliseconds givenUpPause_ GUARDED_BY(mu_){GivenUpPause};
    // The delete intents and their file: a lock of their own, so that noting or dropping one
    // never waits for a rewrite of the task file. Taken after mu_ when both are held.
    mutable Mutex intentsMu_ ACQUIRED_AFTER(mu_);
    std::vector<DeleteIntent> intents_ GUARDED_BY(intentsMu_);
    // intents_.size(), readable without the lock: with none kept, dropping one (each rename's
    // completion asks) costs no wait.
    std::atomic<std::size_t> intentCount_{0};
    // The rename intents: their own lock and file.
    RenameIntents renames_;
    // The user's pause (holdWhilePaused); written before the workers start.
    TransferGate* gate_ = nullptr;
    std::uint64_t gateListener_ = 0;
};

}  // namespace skyfold
