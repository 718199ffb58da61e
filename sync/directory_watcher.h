// The directory watcher: hands the local changes below the sync root to the engine.
//
// Initialize takes the source of the changes (the cloud-files filter in the client: it reports
// what programs change through the mount as it serves their requests, so nothing watches or
// sends requests through the mount this process serves). ReadChangesAsync starts the read loop
// on a thread of its own. Changes are handed to the batch callback at most once per batch
// period: the first at once, what changes meanwhile together in the next batch. Write events
// (FileOpenedForWriting, FileClosedAfterWriting) go to the write callback as they arrive, never
// held back by the batch period (without a write callback they travel in the batches). When
// the source dropped changes, the batch starts with one ChangesLost record with the root's path.
//
// cancel() wakes the read loop; it then prints "watcher exiting\n" and its operation completes
// (changes held for the next batch stay for the next read loop). A callback that throws ends
// the operation as failed, and so does a source that has ended (the filter stopped; error
// ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING).
// Threads: Initialize once before anything else; ReadChangesAsync from one thread (the owner);
// cancel and ReadOperation::status from any thread. The destructor cancels and joins.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread_annotations.h"
#include "platform/win32_error.h"
#include "sync/local_change_source.h"

namespace skyfold {

// An error carrying the HRESULT of the failure.
class WatcherError : public std::runtime_error {
public:
    WatcherError(const std::string& what, HRESULT hr) : std::runtime_error(what), hr_(hr) {}
    HRESULT hr() const { return hr_; }

private:
    HRESULT hr_;
};

class DirectoryWatcher {
public:
    using Callback = std::function<void(std::vector<FileChangeInfo>&)>;
    enum class Status { Running, Completed, Failed };

    // The state of one read loop, shared between the loop and whoever polls it.
    class ReadOperation {
    public:
        Status status() const { return status_.load(); }
        HRESULT error() const { return error_.load(); }

    private:
        friend class DirectoryWatcher;
        std::atomic<Status> status_{Status::Running};
        std::atomic<HRESULT> error_{0};
    };

    DirectoryWatcher();
    ~DirectoryWatcher();
    DirectoryWatcher(const DirectoryWatcher&) = delete;
    DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

    // Throws WatcherError without a source (the sync root is not connected:
    // ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING as an HRESULT), or when the loop's wake-up
    // descriptor cannot be made.
    void Initialize(std::unique_ptr<LocalChangeSource> source, Callback batches,
                    std::chrono::milliseconds batchPeriod = std::chrono::milliseconds(0), Callback writes = {});
    // Starts a read loop; throws std::logic_error while the previous one still runs or before
    // Initialize.
    std::shared_ptr<const ReadOperation> ReadChangesAsync() EXCLUDES(currentMu_);
    // Cancels the running read loop: true when one was running and has been told to end.
    bool cancel() EXCLUDES(currentMu_);

private:
    void readLoop(std::shared_ptr<ReadOperation> op);

    std::unique_ptr<LocalChangeSource> source_;
    Callback batches_;
    Callback writes_;
    std::chrono::milliseconds batchPeriod_{0};
    int cancelFd_ = -1;  // eventfd that wakes the read loop

    // Read loop only (one at a time): changes waiting for the next batch, and when it is due.
    std::vector<FileChangeInfo> held_;
    std::chrono::steady_clock::time_point nextBatch_{};

    std::thread reader_;  // owned by the thread that calls ReadChangesAsync
    Mutex currentMu_;
    std::shared_ptr<ReadOperation> current_ GUARDED_BY(currentMu_);
};

}  // namespace skyfold
