// The directory watcher: inotify over the sync root and every folder below it.
//
// Initialize opens an inotify instance and watches the root and all its folders (links are not
// followed). ReadChangesAsync starts the read loop on a thread of its own; each read is decoded
// into a batch of FileChangeInfo and handed to the change callback on that thread; the next
// read is made only after the callback returns (events meanwhile wait in the kernel queue).
// New folders (created or moved in) are watched as their events arrive, and what they already
// hold is reported as added right after them (it made no events of its own); folders that the
// cloud-files filter creates are invisible to inotify, so the filter reports them through
// watchFolder. When the kernel queue overflowed (changes were lost) the batch holds one
// record with action ChangesLost and the root's path, and the whole tree is watched again.
//
// cancel() wakes the blocked read; the loop then prints "watcher exiting\n" and its operation
// completes. A failing read or a callback that throws ends the operation as failed.
// Threads: Initialize once before anything else; ReadChangesAsync from one thread (the owner);
// cancel, watchFolder and ReadOperation::status from any thread. The destructor cancels and joins.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/win32_error.h"

namespace skyfold {

constexpr std::uint32_t ChangesLost = 0;              // the kernel queue overflowed
constexpr std::uint32_t FILE_ACTION_ADDED = 1;
constexpr std::uint32_t FILE_ACTION_REMOVED = 2;
constexpr std::uint32_t FILE_ACTION_MODIFIED = 3;     // attribute change (pin state among them)
constexpr std::uint32_t FILE_ACTION_RENAMED_OLD_NAME = 4;
constexpr std::uint32_t FILE_ACTION_RENAMED_NEW_NAME = 5;

struct FileChangeInfo {
    std::uint32_t action = 0;
    std::wstring path;  // full path, never shortened
};

// An error carrying the HRESULT made from the failing call's error code.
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

    // Throws WatcherError when the folder cannot be watched (a missing folder gives
    // 0x80070002 by the usual errno-to-Win32 mapping).
    void Initialize(const std::wstring& folder, Callback callback);
    // Starts a read loop; throws std::logic_error while the previous one still runs or before
    // Initialize.
    std::shared_ptr<const ReadOperation> ReadChangesAsync();
    // Cancels the running read loop: true when one was running and has been told to end.
    bool cancel();
    // Asks the read loop to watch `folder` and the folders below it (no effect outside the
    // watched tree); what the folder already holds is then reported as added. Returns at once
    // without touching the file system, so the cloud-files filter may call it while it works
    // on that folder.
    void watchFolder(const std::filesystem::path& folder);

private:
    void readLoop(std::shared_ptr<ReadOperation> op);
    // Watches `folder` and every folder below it; with `content`, appends an added record for
    // each entry found below it.
    void addTree(const std::filesystem::path& folder, std::vector<FileChangeInfo>* content = nullptr);
    void addOne(const std::filesystem::path& folder);
    void forgetTree(const std::filesystem::path& folder);
    bool decode(const char* buffer, std::size_t size, std::vector<FileChangeInfo>& batch);

    std::filesystem::path root_;
    Callback callback_;
    int inotifyFd_ = -1;
    int cancelFd_ = -1;  // eventfd that wakes the blocked read
    int wakeFd_ = -1;    // eventfd: folders to watch are waiting in foldersToWatch_

    std::mutex foldersMu_;
    std::vector<std::filesystem::path> foldersToWatch_;  // guarded by foldersMu_

    std::mutex watchMu_;
    std::unordered_map<int, std::filesystem::path> watches_;  // guarded by watchMu_

    std::thread reader_;  // owned by the thread that calls ReadChangesAsync
    std::shared_ptr<ReadOperation> current_;
    std::mutex currentMu_;  // guards current_
};

}  // namespace skyfold
