// Handles on files and folders, shaped like the CreateFileW handles the provider code uses,
// and ReadFileEx-style reads whose completion routines run when the issuing thread waits
// alertably.
//
// Contract:
//  - FileHandle owns one file descriptor (a UniqueFd) and closes it in its destructor; it is
//    move-only.
//    FileHandle::open never throws (except std::bad_alloc): a failed open gives an invalid
//    handle whose error() is the Win32 code of the cause (ERROR_FILE_NOT_FOUND, ...).
//  - A folder opens only with FILE_FLAG_BACKUP_SEMANTICS (else ERROR_ACCESS_DENIED), as on
//    Windows. Linux has no share modes: shareMode is accepted and not enforced.
//  - An item below a connected sync root is opened in the filter's store directly (what this
//    process would see through the mount, without the kernel in between): it never raises a
//    callback and never waits on a program's request that a callback is serving.
//  - ReadFileEx reads at once and queues its completion routine on the calling thread; the
//    routine runs only inside SleepEx(..., true) on that thread, or when the cloud-files filter
//    waits for the data of a callback that this thread served (see cloud_files.h).
//    Each thread has its own queue; nothing is shared between threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/unique_fd.h"

namespace skyfold {

// Access rights, sharing, disposition and flags of CreateFileW, with their Windows values.
constexpr std::uint32_t GENERIC_READ = 0x80000000u;
constexpr std::uint32_t GENERIC_WRITE = 0x40000000u;
constexpr std::uint32_t FILE_LIST_DIRECTORY = 0x00000001u;
constexpr std::uint32_t FILE_SHARE_READ = 0x1u;
constexpr std::uint32_t FILE_SHARE_WRITE = 0x2u;
constexpr std::uint32_t FILE_SHARE_DELETE = 0x4u;
constexpr std::uint32_t OPEN_EXISTING = 3;
constexpr std::uint32_t FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;
constexpr std::uint32_t FILE_FLAG_OVERLAPPED = 0x40000000u;

// File attributes (GetFileAttributesW).
constexpr std::uint32_t FILE_ATTRIBUTE_READONLY = 0x00000001u;
constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x00000010u;
constexpr std::uint32_t FILE_ATTRIBUTE_NORMAL = 0x00000080u;
constexpr std::uint32_t FILE_ATTRIBUTE_OFFLINE = 0x00001000u;
constexpr std::uint32_t FILE_ATTRIBUTE_PINNED = 0x00080000u;
constexpr std::uint32_t FILE_ATTRIBUTE_UNPINNED = 0x00100000u;
constexpr std::uint32_t FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS = 0x00400000u;
constexpr std::uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// Win32 codes the handle functions return that win32_error.h does not name.
constexpr std::uint32_t ERROR_HANDLE_EOF = 38;
constexpr std::uint32_t ERROR_IO_INCOMPLETE = 996;

class FileHandle {
public:
    FileHandle() = default;
    ~FileHandle() = default;
    FileHandle(FileHandle&& other) noexcept = default;
    FileHandle& operator=(FileHandle&& other) noexcept = default;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    // CreateFileW with OPEN_EXISTING: GENERIC_WRITE opens for writing as well, no access
    // right opens the item for querying only. Other dispositions give ERROR_INVALID_PARAMETER.
    static FileHandle open(const std::filesystem::path& path, std::uint32_t desiredAccess,
                           std::uint32_t shareMode, std::uint32_t creationDisposition,
                           std::uint32_t flagsAndAttributes);

    bool valid() const { return fd_.valid(); }
    explicit operator bool() const { return valid(); }
    // Win32 code of the failed open (0 for a valid handle).
    std::uint32_t error() const { return error_; }
    int fd() const { return fd_.get(); }
    // The absolute, lexically normal path the handle was opened on.
    const std::filesystem::path& path() const { return path_; }
    bool isDirectory() const { return isDirectory_; }
    void close() { fd_.reset(); }

private:
    UniqueFd fd_;
    std::uint32_t error_ = 0;
    bool isDirectory_ = false;
    std::filesystem::path path_;
};

// GetFileAttributesW for a path: FILE_ATTRIBUTE_DIRECTORY or FILE_ATTRIBUTE_NORMAL, plus
// FILE_ATTRIBUTE_PINNED / FILE_ATTRIBUTE_UNPINNED from the item's `user.cloud.pin`, plus
// FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS for a file placeholder whose
// content is not all local. INVALID_FILE_ATTRIBUTES when the item cannot be queried.
std::uint32_t GetFileAttributesW(const std::filesystem::path& path);

// The overlapped block of one read. Offset/OffsetHigh give the read position; Internal
// receives the Win32 result code of the read and InternalHigh its byte count.
struct OVERLAPPED {
    std::uint64_t Internal = 0;
    std::uint64_t InternalHigh = 0;
    std::uint32_t Offset = 0;
    std::uint32_t OffsetHigh = 0;
    void* hEvent = nullptr;
};

using LPOVERLAPPED_COMPLETION_ROUTINE = void (*)(std::uint32_t errorCode,
                                                 std::uint32_t numberOfBytesTransfered,
                                                 OVERLAPPED* overlapped);

// Reads up to `bytesToRead` bytes at the overlapped block's offset into `buffer` and queues
// `completion` on the calling thread with the outcome (0 or the Win32 code; a read at or
// past the end of the file completes with ERROR_HANDLE_EOF and 0 bytes).
// Returns 0 when the read was issued, else the Win32 code (nothing is queued).
std::uint32_t ReadFileEx(const FileHandle& file, void* buffer, std::uint32_t bytesToRead,
                         OVERLAPPED* overlapped, LPOVERLAPPED_COMPLETION_ROUTINE completion);

// The outcome of a read issued with ReadFileEx: returns its Win32 code and stores its byte
// count. Reads complete before their routine is queued, so `wait` changes nothing.
std::uint32_t GetOverlappedResult(const FileHandle& file, const OVERLAPPED* overlapped,
                                  std::uint32_t* numberOfBytesTransferred, bool wait);

// Sleeps up to `milliseconds`; with `alertable`, first runs the completion routines queued on
// this thread (including those the routines queue) and returns at once when any ran.
// Returns the number of routines run.
std::uint32_t SleepEx(std::uint32_t milliseconds, bool alertable);

// Number of completion routines queued on the calling thread and not yet run.
std::size_t queuedCompletionCount();

}  // namespace skyfold
