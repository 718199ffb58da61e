/*
 * Emulates a few Win32 file calls on Linux. FileHandle::open and GetFileAttributesW turn a path
 * below a connected sync root into its backing-store path with storePathOf, so they reach the
 * store item and its record, not the mount. ReadFileEx reads at once, stores the result in the
 * OVERLAPPED and queues the completion routine on a thread-local queue; GetOverlappedResult
 * reports what it stored, and SleepEx with `alertable` runs the queued routines. A completion
 * therefore runs only when the thread that called ReadFileEx later calls SleepEx alertably.
 */
#include "filter/file_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <string>
#include <thread>

#include "filter/cloud_filter.h"
#include "filter/placeholder_state.h"
#include "platform/win32_error.h"

namespace skyfold {

FileHandle FileHandle::open(const std::filesystem::path& path, std::uint32_t desiredAccess, std::uint32_t /*shareMode*/,
                            std::uint32_t creationDisposition, std::uint32_t flagsAndAttributes) {
    FileHandle h;
    std::error_code ec;
    // The path is made absolute and lexically normal before lookup, so "x/../y" and the store
    // mapping agree on the item; the handle keeps that form.
    h.path_ = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec || path.empty()) {
        h.error_ = ERROR_PATH_NOT_FOUND;
        return h;
    }
    // Only OPEN_EXISTING is served: nothing is ever created or truncated here, and the share mode
    // is ignored.
    if (creationDisposition != OPEN_EXISTING) {
        h.error_ = ERROR_INVALID_PARAMETER;
        return h;
    }
    // Below a connected sync root the store is opened, not the mount (see the header).
    std::optional<std::string> store = storePathOf(h.path_);
    const std::string target = store ? *store : h.path_.string();
    struct stat st {};
    // stat follows links, so a link to a folder counts as a folder.
    if (::stat(target.c_str(), &st) != 0) {
        h.error_ = win32ErrorFromErrno(errno);
        return h;
    }
    h.isDirectory_ = S_ISDIR(st.st_mode);
    if (h.isDirectory_ && !(flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS)) {
        h.error_ = ERROR_ACCESS_DENIED;
        return h;
    }
    int flags = O_CLOEXEC;
    if (h.isDirectory_) {
        flags |= O_RDONLY | O_DIRECTORY;
    } else if (desiredAccess & GENERIC_WRITE) {
        flags |= (desiredAccess & GENERIC_READ) ? O_RDWR : O_WRONLY;
    } else if (desiredAccess & GENERIC_READ) {
        flags |= O_RDONLY;
    } else {
        // A handle with neither GENERIC_READ nor GENERIC_WRITE still opens with O_PATH.
        flags |= O_PATH;  // no access rights: the item can be queried, not read
    }
    h.fd_.reset(::open(target.c_str(), flags));
    if (!h.fd_.valid()) h.error_ = win32ErrorFromErrno(errno);
    return h;
}

std::uint32_t GetFileAttributesW(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec) return INVALID_FILE_ATTRIBUTES;
    std::optional<std::string> store = storePathOf(absolute);
    const std::string target = store ? *store : absolute.string();
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return INVALID_FILE_ATTRIBUTES;
    std::uint32_t attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    if (!store) return attributes;  // not below a sync root: no cloud attributes
    StateRead record = readStateAt(target);
    if (!record.present) return attributes;
    if (record.state.pin == PinState::Pinned) attributes |= FILE_ATTRIBUTE_PINNED;
    if (record.state.pin == PinState::Unpinned) attributes |= FILE_ATTRIBUTE_UNPINNED;
    // Offline and recall bits are set only for a regular file whose record makes it a placeholder
    // that is not hydrated; a pinned, hydrated file gets FILE_ATTRIBUTE_NORMAL with
    // FILE_ATTRIBUTE_PINNED.
    if (record.state.placeholder && S_ISREG(st.st_mode) && !record.state.hydrated) {
        attributes |= FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS;
    }
    return attributes;
}

namespace {

struct QueuedCompletion {
    LPOVERLAPPED_COMPLETION_ROUTINE routine;
    std::uint32_t error;
    std::uint32_t bytes;
    OVERLAPPED* overlapped;
};

// Completion routines queued by this thread, run by SleepEx on this thread only.
thread_local std::deque<QueuedCompletion> tCompletions;

}  // namespace

std::uint32_t ReadFileEx(const FileHandle& file, void* buffer, std::uint32_t bytesToRead, OVERLAPPED* overlapped,
                         LPOVERLAPPED_COMPLETION_ROUTINE completion) {
    if (!file.valid() || overlapped == nullptr || completion == nullptr) return ERROR_INVALID_PARAMETER;
    if (buffer == nullptr && bytesToRead > 0) return ERROR_INVALID_PARAMETER;
    // The 64-bit offset is OffsetHigh shifted up 32 bits over Offset: OffsetHigh 1 and Offset 0
    // give 4294967296.
    auto offset = static_cast<off_t>((std::uint64_t(overlapped->OffsetHigh) << 32) | overlapped->Offset);
    std::uint32_t done = 0;
    std::uint32_t error = 0;
    // Short reads and EINTR are retried until all bytes are read or pread returns 0 at the end of
    // the file.
    while (done < bytesToRead) {
        ssize_t n = ::pread(file.fd(), static_cast<char*>(buffer) + done, bytesToRead - done, offset + done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // These errors are returned at once and no completion is queued; any other error ends
            // the loop and is delivered through the completion with the bytes read before it.
            if (errno == EBADF || errno == EISDIR || errno == EINVAL) return win32ErrorFromErrno(errno);
            error = win32ErrorFromErrno(errno);
            break;
        }
        if (n == 0) break;
        done += static_cast<std::uint32_t>(n);
    }
    // Only a read that got no bytes at all reports ERROR_HANDLE_EOF; a read that reaches the end
    // part way succeeds with fewer bytes.
    if (error == 0 && done == 0 && bytesToRead > 0) error = ERROR_HANDLE_EOF;
    overlapped->Internal = error;
    overlapped->InternalHigh = done;
    tCompletions.push_back({completion, error, done, overlapped});
    return 0;
}

std::uint32_t GetOverlappedResult(const FileHandle& file, const OVERLAPPED* overlapped,
                                  std::uint32_t* numberOfBytesTransferred, bool /*wait*/) {
    // The read is already finished when ReadFileEx returns, so `wait` has no effect here.
    if (!file.valid() || overlapped == nullptr) return ERROR_INVALID_PARAMETER;
    if (numberOfBytesTransferred) *numberOfBytesTransferred = static_cast<std::uint32_t>(overlapped->InternalHigh);
    return static_cast<std::uint32_t>(overlapped->Internal);
}

std::uint32_t SleepEx(std::uint32_t milliseconds, bool alertable) {
    std::uint32_t ran = 0;
    if (alertable) {
        while (!tCompletions.empty()) {
            // The front entry is copied and popped before its routine runs, so a routine that
            // issues another ReadFileEx has that completion run in the same loop.
            QueuedCompletion next = tCompletions.front();
            tCompletions.pop_front();
            next.routine(next.error, next.bytes, next.overlapped);
            ++ran;
        }
        // When any routine ran, SleepEx returns their count without sleeping; otherwise it sleeps
        // the full time and returns 0.
        if (ran > 0) return ran;
    }
    if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return ran;
}

// Counts only the completions queued by the calling thread.
std::size_t queuedCompletionCount() { return tCompletions.size(); }

}  // namespace skyfold
