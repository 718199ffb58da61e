// The cloud-files platform: a file-system filter on the sync root folder (libfuse 3, inside
// this process) that turns what programs do below the sync root into callbacks to the
// provider, and the Cf... operations the provider answers with. Names, values and call
// shapes are those the provider code uses; see README.md in this folder for the behaviour.
//
// Contract:
//  - Every Cf... function is thread-safe, never throws (except std::bad_alloc) and returns
//    an HRESULT (S_OK or hresultFromWin32(code)); statuses passed in are NTSTATUS values.
//  - CfConnectSyncRoot mounts the filter on a registered sync root folder; callbacks then run
//    on the filter's worker threads, several at once, with the CallbackContext given at
//    connect. Pointers in CF_CALLBACK_INFO / CF_CALLBACK_PARAMETERS are valid only during
//    the callback. A callback answers (CfExecute) on any thread, before or after it returns.
//  - Every wait for the provider ends after callbackTimeout() (60 s unless changed): the
//    waiting program's call fails with EIO, and a later answer to that request fails with
//    ERROR_CLOUD_FILE_REQUEST_TIMEOUT.
//  - Requests made by this process below the sync root raise no callback and see the
//    filter's store as it is, so a callback may list, open and stat items freely.
//  - After a FETCH_DATA callback returns, its thread runs the completion routines it queued
//    (ReadFileEx, file_handle.h) until the request is served, failed or timed out.
//  - Handles (file_handle.h) name items by their path below the mount; the placeholder
//    functions need the sync root connected (else ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct stat;

#include "filter/change_feed.h"
#include "filter/file_handle.h"
#include "platform/unique_fd.h"
#include "platform/win32_error.h"

namespace skyfold {

// ---- Win32 codes of the cloud-files platform not named in win32_error.h ----
constexpr std::uint32_t ERROR_MORE_DATA = 234;
constexpr std::uint32_t ERROR_CLOUD_FILE_ALREADY_CONNECTED = 378;
constexpr std::uint32_t ERROR_CLOUD_FILE_INVALID_REQUEST = 380;
constexpr std::uint32_t ERROR_CLOUD_FILE_ACCESS_DENIED = 395;
constexpr std::uint32_t ERROR_CLOUD_FILE_REQUEST_TIMEOUT = 426;
constexpr std::uint32_t ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT = 389;
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);

// ---- keys ----
using CF_CONNECTION_KEY = std::int64_t;
using CF_TRANSFER_KEY = std::int64_t;
using USN = std::int64_t;

// ---- callbacks ----
enum CF_CALLBACK_TYPE : std::uint32_t {
    CF_CALLBACK_TYPE_FETCH_DATA = 0,
    CF_CALLBACK_TYPE_VALIDATE_DATA = 1,
    CF_CALLBACK_TYPE_CANCEL_FETCH_DATA = 2,
    CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS = 3,
    CF_CALLBACK_TYPE_CANCEL_FETCH_PLACEHOLDERS = 4,
    CF_CALLBACK_TYPE_NOTIFY_FILE_OPEN_COMPLETION = 5,
    CF_CALLBACK_TYPE_NOTIFY_FILE_CLOSE_COMPLETION = 6,
    CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE = 7,
    CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE_COMPLETION = 8,
    CF_CALLBACK_TYPE_NOTIFY_DELETE = 9,
    CF_CALLBACK_TYPE_NOTIFY_DELETE_COMPLETION = 10,
    CF_CALLBACK_TYPE_NOTIFY_RENAME = 11,
    CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION = 12,
    CF_CALLBACK_TYPE_NONE = 0xFFFFFFFFu,
};
constexpr std::size_t CF_CALLBACK_TYPE_COUNT = 13;

struct CF_PROCESS_INFO {
    std::uint32_t StructSize = sizeof(CF_PROCESS_INFO);
    std::uint32_t ProcessId = 0;
    const wchar_t* ImagePath = nullptr;  // executable of the requesting process (/proc/<pid>/exe)
    const wchar_t* PackageName = nullptr;
    const wchar_t* ApplicationId = nullptr;
    const wchar_t* CommandLine = nullptr;
    std::uint32_t SessionId = 0;
};

struct CF_CALLBACK_INFO {
    std::uint32_t StructSize = sizeof(CF_CALLBACK_INFO);
    CF_CONNECTION_KEY ConnectionKey = 0;
    void* CallbackContext = nullptr;
    const wchar_t* VolumeGuidName = nullptr;
    const wchar_t* VolumeDosName = nullptr;  // always L"" on Linux
    std::uint32_t VolumeSerialNumber = 0;
    std::int64_t SyncRootFileId = 0;
    const void* SyncRootIdentity = nullptr;
    std::uint32_t SyncRootIdentityLength = 0;
    std::int64_t FileId = 0;
    std::int64_t FileSize = 0;
    const void* FileIdentity = nullptr;  // nullptr for an item without identity
    std::uint32_t FileIdentityLength = 0;
    const wchar_t* NormalizedPath = nullptr;  // absolute path of the item
    CF_TRANSFER_KEY TransferKey = 0;
    std::uint8_t PriorityHint = 0;
    void* CorrelationVector = nullptr;
    CF_PROCESS_INFO* ProcessInfo = nullptr;  // nullptr when the requester is unknown
    std::int64_t RequestKey = 0;
};

// Flags of the parameters.
constexpr std::uint32_t CF_CALLBACK_FETCH_DATA_FLAG_NONE = 0;
constexpr std::uint32_t CF_CALLBACK_FETCH_DATA_FLAG_EXPLICIT_HYDRATION = 0x2;
constexpr std::uint32_t CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT = 0x1;
constexpr std::uint32_t CF_CALLBACK_CANCEL_FLAG_IO_ABORTED = 0x2;
constexpr std::uint32_t CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY = 0x1;
constexpr std::uint32_t CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY = 0x1;
constexpr std::uint32_t CF_CALLBACK_DEHYDRATE_FLAG_BACKGROUND = 0x1;

// One block with a member per callback type; a callback reads the member of its type.
struct CF_CALLBACK_PARAMETERS {
    std::uint32_t ParamSize = sizeof(CF_CALLBACK_PARAMETERS);
    struct {
        std::uint32_t Flags = 0;
        std::int64_t RequiredFileOffset = 0;
        std::int64_t RequiredLength = 0;
        std::int64_t OptionalFileOffset = 0;
        std::int64_t OptionalLength = 0;
    } FetchData;
    struct {
        std::uint32_t Flags = 0;
        std::int64_t RequiredFileOffset = 0;
        std::int64_t RequiredLength = 0;
    } ValidateData;
    struct {  // for CANCEL_FETCH_DATA and CANCEL_FETCH_PLACEHOLDERS
        std::uint32_t Flags = 0;
        std::int64_t FileOffset = 0;
        std::int64_t Length = 0;
    } Cancel;
    struct {
        std::uint32_t Flags = 0;
        const wchar_t* Pattern = nullptr;
    } FetchPlaceholders;
    struct {
        std::uint32_t Flags = 0;
    } OpenCompletion, CloseCompletion, Delete, DeleteCompletion;
    struct {
        std::uint32_t Flags = 0;
        std::uint32_t Reason = 0;
    } Dehydrate, DehydrateCompletion;
    struct {
        std::uint32_t Flags = 0;
        const wchar_t* TargetPath = nullptr;  // absolute new path
    } Rename;
    struct {
        std::uint32_t Flags = 0;
        const wchar_t* SourcePath = nullptr;  // absolute old path; the info names the new one
    } RenameCompletion;
};

using CF_CALLBACK = void (*)(const CF_CALLBACK_INFO* callbackInfo,
                             const CF_CALLBACK_PARAMETERS* callbackParameters);

struct CF_CALLBACK_REGISTRATION {
    CF_CALLBACK_TYPE Type;
    CF_CALLBACK Callback;
};
constexpr CF_CALLBACK_REGISTRATION CF_CALLBACK_REGISTRATION_END = {CF_CALLBACK_TYPE_NONE, nullptr};

// ---- connection ----
enum CF_CONNECT_FLAGS : std::uint32_t {
    CF_CONNECT_FLAG_NONE = 0,
    CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO = 0x2,
    CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH = 0x4,
    CF_CONNECT_FLAG_BLOCK_SELF_IMPLICIT_HYDRATION = 0x8,
};
constexpr CF_CONNECT_FLAGS operator|(CF_CONNECT_FLAGS a, CF_CONNECT_FLAGS b) {
    return static_cast<CF_CONNECT_FLAGS>(static_cast<std::uint32_t>(a) | b);
}

// Mounts the filter on `syncRootPath` (an existing folder with a record in the sync root
// registry, else ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT). The table is read until its
// end marker; types without an entry are not raised. A stale mount left by a crash is
// removed first. A second connection of the same folder gives
// ERROR_CLOUD_FILE_ALREADY_CONNECTED.
HRESULT CfConnectSyncRoot(const wchar_t* syncRootPath, const CF_CALLBACK_REGISTRATION* callbackTable,
                          const void* callbackContext, CF_CONNECT_FLAGS connectFlags,
                          CF_CONNECTION_KEY* connectionKey);
// Unmounts. Requests still waiting for the provider fail with EIO; callbacks running are
// waited for. E_INVALIDARG for an unknown key.
HRESULT CfDisconnectSyncRoot(CF_CONNECTION_KEY connectionKey);

// ---- CfExecute ----
enum CF_OPERATION_TYPE : std::uint32_t {
    CF_OPERATION_TYPE_TRANSFER_DATA = 0,
    CF_OPERATION_TYPE_RETRIEVE_DATA = 1,
    CF_OPERATION_TYPE_ACK_DATA = 2,
    CF_OPERATION_TYPE_RESTART_HYDRATION = 3,
    CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS = 4,
    CF_OPERATION_TYPE_ACK_DEHYDRATE = 5,
    CF_OPERATION_TYPE_ACK_DELETE = 6,
    CF_OPERATION_TYPE_ACK_RENAME = 7,
};

struct CF_OPERATION_INFO {
    std::uint32_t StructSize = sizeof(CF_OPERATION_INFO);
    CF_OPERATION_TYPE Type = CF_OPERATION_TYPE_TRANSFER_DATA;
    CF_CONNECTION_KEY ConnectionKey = 0;
    CF_TRANSFER_KEY TransferKey = 0;
    const void* CorrelationVector = nullptr;
    const void* SyncStatus = nullptr;
    std::int64_t RequestKey = 0;
};
static_assert(sizeof(CF_OPERATION_INFO) == 48);

// A new placeholder takes a non-zero LastWriteTime as its mtime; the other times are those of
// its creation. Hydration and dehydration keep the mtime.
struct FILE_BASIC_INFO {
    std::int64_t CreationTime = 0;  // 100 ns units since 1601; 0 leaves the time as is
    std::int64_t LastAccessTime = 0;
    std::int64_t LastWriteTime = 0;
    std::int64_t ChangeTime = 0;
    std::uint32_t FileAttributes = 0;
};

struct CF_FS_METADATA {
    FILE_BASIC_INFO BasicInfo;
    std::int64_t FileSize = 0;
};

constexpr std::uint32_t CF_PLACEHOLDER_CREATE_FLAG_NONE = 0;
constexpr std::uint32_t CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION = 0x1;
constexpr std::uint32_t CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC = 0x2;
constexpr std::uint32_t CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH = 4096;

struct CF_PLACEHOLDER_CREATE_INFO {
    const wchar_t* RelativeFileName = nullptr;  // one path component
    CF_FS_METADATA FsMetadata;
    const void* FileIdentity = nullptr;
    std::uint32_t FileIdentityLength = 0;
    std::uint32_t Flags = 0;
    HRESULT Result = 0;  // written back per entry
    USN CreateUsn = 0;
};

constexpr std::uint32_t CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_DISABLE_ON_DEMAND_POPULATION = 0x2;

// One block with a member per operation type; CfExecute reads the member of its type.
struct CF_OPERATION_PARAMETERS {
    std::uint32_t ParamSize = sizeof(CF_OPERATION_PARAMETERS);
    struct {
        std::uint32_t Flags = 0;
        NTSTATUS CompletionStatus = 0;
        const void* Buffer = nullptr;
        std::int64_t Offset = 0;
        std::int64_t Length = 0;
    } TransferData;
    struct {
        std::uint32_t Flags = 0;
        NTSTATUS CompletionStatus = 0;
        std::int64_t PlaceholderTotalCount = 0;
        CF_PLACEHOLDER_CREATE_INFO* PlaceholderArray = nullptr;
        std::uint32_t PlaceholderCount = 0;
        std::uint32_t EntriesProcessed = 0;  // written back
    } TransferPlaceholders;
    struct {
        std::uint32_t Flags = 0;
        NTSTATUS CompletionStatus = 0;
    } AckDelete, AckRename, AckDehydrate;
};

// Answers the callback whose keys `opInfo` carries:
//  - TRANSFER_DATA: success writes Length bytes of Buffer at Offset into the file (the range
//    must lie inside the file, Offset a multiple of 4096, Length too unless the range ends
//    at the end of the file); any other status fails that range for its readers (EIO).
//  - TRANSFER_PLACEHOLDERS: creates the entries in the folder being populated (per-entry
//    Result: S_OK, ERROR_ALREADY_EXISTS when the name is taken, ERROR_INVALID_NAME for a
//    name that is not one path component); the DISABLE flag marks the folder populated.
//    A failure status fails the listing (EIO) and keeps population enabled.
//  - ACK_DELETE / ACK_RENAME: STATUS_SUCCESS lets the operation happen, any other status
//    refuses it (EACCES) and the item stays as it was.
// Keys of another connection, an answer of the wrong type or to a finished request give
// ERROR_CLOUD_FILE_INVALID_REQUEST; an answer after the time-out
// ERROR_CLOUD_FILE_REQUEST_TIMEOUT.
HRESULT CfExecute(const CF_OPERATION_INFO* opInfo, CF_OPERATION_PARAMETERS* opParams);

// ---- placeholders ----
enum CF_CONVERT_FLAGS : std::uint32_t {
    CF_CONVERT_FLAG_NONE = 0,
    CF_CONVERT_FLAG_MARK_IN_SYNC = 0x1,
    CF_CONVERT_FLAG_DEHYDRATE = 0x2,
    CF_CONVERT_FLAG_ENABLE_ON_DEMAND_POPULATION = 0x4,
};
enum CF_UPDATE_FLAGS : std::uint32_t {
    CF_UPDATE_FLAG_NONE = 0,
    CF_UPDATE_FLAG_VERIFY_IN_SYNC = 0x1,
    CF_UPDATE_FLAG_MARK_IN_SYNC = 0x2,
    CF_UPDATE_FLAG_DEHYDRATE = 0x4,
    CF_UPDATE_FLAG_ENABLE_ON_DEMAND_POPULATION = 0x8,
    CF_UPDATE_FLAG_DISABLE_ON_DEMAND_POPULATION = 0x10,
    CF_UPDATE_FLAG_REMOVE_FILE_IDENTITY = 0x20,
    CF_UPDATE_FLAG_CLEAR_IN_SYNC = 0x40,
};
constexpr CF_UPDATE_FLAGS operator|(CF_UPDATE_FLAGS a, CF_UPDATE_FLAGS b) {
    return static_cast<CF_UPDATE_FLAGS>(static_cast<std::uint32_t>(a) | b);
}
enum CF_HYDRATE_FLAGS : std::uint32_t { CF_HYDRATE_FLAG_NONE = 0 };
enum CF_DEHYDRATE_FLAGS : std::uint32_t { CF_DEHYDRATE_FLAG_NONE = 0 };

struct CF_FILE_RANGE {
    std::int64_t StartingOffset = 0;
    std::int64_t Length = 0;
};

// Makes the ordinary item behind `handle` a placeholder carrying the identity (which may be
// empty). A file keeps its content (hydrated); MARK_IN_SYNC marks it in sync. A folder gets
// on-demand population with ENABLE_ON_DEMAND_POPULATION, else counts as populated.
// An item that is already a placeholder: ERROR_CLOUD_FILE_INVALID_REQUEST.
HRESULT CfConvertToPlaceholder(const FileHandle& handle, const void* fileIdentity,
                               std::uint32_t fileIdentityLength, CF_CONVERT_FLAGS convertFlags,
                               USN* convertUsn, OVERLAPPED* overlapped);

// Updates a placeholder: a non-null identity replaces the stored one (REMOVE_FILE_IDENTITY
// clears it); flags change in-sync state and population; DEHYDRATE drops the content as
// CfDehydratePlaceholder does (same refusals). `fsMetadata`, when given, sets the size of a
// dehydrated file. Dehydrate ranges are not supported (E_INVALIDARG when count > 0).
// Not a placeholder: ERROR_NOT_A_CLOUD_FILE.
HRESULT CfUpdatePlaceholder(const FileHandle& handle, const CF_FS_METADATA* fsMetadata,
                            const void* fileIdentity, std::uint32_t fileIdentityLength,
                            const CF_FILE_RANGE* dehydrateRangeArray, std::uint32_t dehydrateRangeCount,
                            CF_UPDATE_FLAGS updateFlags, USN* updateUsn, OVERLAPPED* overlapped);

enum CF_PLACEHOLDER_INFO_CLASS : std::uint32_t {
    CF_PLACEHOLDER_INFO_BASIC = 0,
    CF_PLACEHOLDER_INFO_STANDARD = 1,
};
enum CF_PIN_STATE : std::uint32_t {
    CF_PIN_STATE_UNSPECIFIED = 0,
    CF_PIN_STATE_PINNED = 1,
    CF_PIN_STATE_UNPINNED = 2,
    CF_PIN_STATE_EXCLUDED = 3,
    CF_PIN_STATE_INHERIT = 4,
};
enum CF_IN_SYNC_STATE : std::uint32_t {
    CF_IN_SYNC_STATE_NOT_IN_SYNC = 0,
    CF_IN_SYNC_STATE_IN_SYNC = 1,
};

// The layout of the basic information: a 28-byte fixed part, then the identity bytes.
struct CF_PLACEHOLDER_BASIC_INFO {
    CF_PIN_STATE PinState;
    CF_IN_SYNC_STATE InSyncState;
    std::int64_t FileId;
    std::int64_t SyncRootFileId;
    std::uint32_t FileIdentityLength;
    std::uint8_t FileIdentity[1];
};
constexpr std::uint32_t CF_PLACEHOLDER_BASIC_INFO_FIXED_SIZE = 28;
static_assert(offsetof(CF_PLACEHOLDER_BASIC_INFO, FileIdentityLength) == 24);
static_assert(offsetof(CF_PLACEHOLDER_BASIC_INFO, FileIdentity) == CF_PLACEHOLDER_BASIC_INFO_FIXED_SIZE);

// Fills `infoBuffer` with CF_PLACEHOLDER_BASIC_INFO (the fixed part at its offsets, then
// the identity). Not a placeholder: ERROR_NOT_A_CLOUD_FILE, nothing written. A buffer
// shorter than the fixed part: ERROR_INSUFFICIENT_BUFFER, nothing written. A buffer that
// holds the fixed part but not the whole identity: ERROR_MORE_DATA with the fixed part
// (FileIdentityLength included) written and the identity left out. `returnedLength`, when
// given, receives the bytes written. Only CF_PLACEHOLDER_INFO_BASIC is supported.
HRESULT CfGetPlaceholderInfo(const FileHandle& handle, CF_PLACEHOLDER_INFO_CLASS infoClass,
                             void* infoBuffer, std::uint32_t infoBufferLength,
                             std::uint32_t* returnedLength);

// Brings every missing byte of [offset, offset+length) (clipped to the file) local through
// FETCH_DATA (raised even for this process) and waits for it: ERROR_CLOUD_FILE_REQUEST_TIMEOUT
// after the time-out, the failure status as an HRESULT (status | 0x10000000) when the
// provider failed a needed range. Folders and hydrated files: S_OK at once. With an
// overlapped block the request is only started: ERROR_IO_PENDING (as an HRESULT) while the
// download runs on; the block is not kept and nothing is signalled.
HRESULT CfHydratePlaceholder(const FileHandle& handle, std::int64_t startingOffset, std::int64_t length,
                             CF_HYDRATE_FLAGS hydrateFlags, OVERLAPPED* overlapped);

// Drops the content of an in-sync file placeholder with a non-empty identity (the whole
// file; the size stays). Refused, with the content kept: ERROR_CLOUD_FILE_NOT_IN_SYNC for a
// placeholder not in sync, ERROR_CLOUD_FILE_INVALID_REQUEST for an empty identity or a
// folder, ERROR_NOT_A_CLOUD_FILE for an ordinary item. NOTIFY_DEHYDRATE and
// NOTIFY_DEHYDRATE_COMPLETION are raised as notifications (no answer is awaited).
HRESULT CfDehydratePlaceholder(const FileHandle& handle, std::int64_t startingOffset, std::int64_t length,
                               CF_DEHYDRATE_FLAGS dehydrateFlags, OVERLAPPED* overlapped);

// Progress of the FETCH_DATA request with these keys; readable as `user.cloud.progress`
// ("completed/total") of its file until the request ends. Unknown keys:
// ERROR_CLOUD_FILE_INVALID_REQUEST.
HRESULT CfReportProviderProgress(CF_CONNECTION_KEY connectionKey, CF_TRANSFER_KEY transferKey,
                                 std::int64_t providerProgressTotal, std::int64_t providerProgressCompleted);

// ---- filter services for the rest of the client ----

// Stores the transfer properties of an item below a connected sync root (the shell's
// transfer progress and status): `user.cloud.progress` reads "completed/total" and
// `user.cloud.transfer_status` the status in decimal, until the next call or disconnect.
HRESULT setItemTransferProperties(const std::filesystem::path& path, std::uint64_t completed,
                                  std::uint64_t total, std::uint32_t transferStatus);

// Called with the absolute path (below the mount) of every folder placeholder the filter
// creates (TRANSFER_PLACEHOLDERS), on the thread that created it, after the folder exists
// and before the program waiting for the listing goes on.
// Replaces the previous listener; an empty function removes it. The listener must not
// call setFolderCreatedListener.
void setFolderCreatedListener(std::function<void(const std::filesystem::path&)> listener);

// The feed of the changes programs make below the connected sync root `syncRoot` (the mount
// folder itself), see change_feed.h: the sync engine's source of local changes. nullptr when
// no sync root is connected there. The consumer opens it, and closes it when done.
std::shared_ptr<SyncRootChangeFeed> syncRootChangeFeed(const std::filesystem::path& syncRoot);

// Status of an item below a connected sync root, read from the filter's store without going
// through the kernel (like lstat: a final link is not followed): 0 or an errno (ENOENT, ...;
// ENXIO when `path` is not below a connected sync root). Use it, FileHandle::open and
// GetFileAttributesW inside callbacks: a plain stat or open through the mount makes the
// kernel wait when the program being served is looking up a name in the same folder, or is
// removing the folder being listed, until the callback's request times out.
int statSyncRootItem(const std::filesystem::path& path, struct stat* st);
// The names in a folder below a connected sync root, read from the store the same way (no
// "." or ".."): 0 or an errno (ENXIO when `folder` is not below a connected sync root).
int listSyncRootFolder(const std::filesystem::path& folder, std::vector<std::string>* names);
// The folder for downloads of content of items below a connected sync root: private, on the
// file system that keeps the content (so a download is never held in memory-backed space
// while the store is on disk), emptied at each connect. nullopt when `item` is not below a
// connected sync root.
std::optional<std::filesystem::path> syncRootDownloadFolder(const std::filesystem::path& item);

// ---- this process's own access to items below the sync root ----
// A request this process sends through its own mount waits for this process to answer it; if
// the process is killed while one is in flight, the requesting thread never returns and the
// process never finishes exiting (the mount and the single-instance lock stay taken). The
// client therefore reads, hashes and queries its own items in the filter's store.

// Each of these takes a path below a connected sync root (as programs see it through the
// mount), works on the filter's store, and returns 0 or an errno (ENXIO when the path is not
// below a connected sync root; EXDEV when two paths are below different ones). What changes an
// item drops what the kernel cached of it and of its folder, so programs see the change.

// The item opened for reading (O_RDONLY: a file's content, or a folder). A final link is not
// followed (ELOOP). Invalid, with *error set, on failure.
UniqueFd openSyncRootItem(const std::filesystem::path& path, int* error);
// Renames an item below the sync root, with its record (RENAME_NOREPLACE unless `replace`:
// then a file takes the place of a file, and a folder that of an empty folder).
int moveSyncRootItem(const std::filesystem::path& from, const std::filesystem::path& to, bool replace = false);
// Removes an item with all a folder holds.
int removeSyncRootItem(const std::filesystem::path& path);
// Moves an item, with all a folder holds, out of the store to `destination` (a path outside
// the sync root, where nothing is; its folder exists). The item's records stay behind.
int moveSyncRootItemOut(const std::filesystem::path& path, const std::filesystem::path& destination);
// Where the item at `path` lies once the links among its folders are followed (as realpath
// would follow them through the mount, the item's own name kept): a path below the mount, or
// outside it when a link leads out of the sync root. 0, ELOOP after 40 links, or ENOENT for
// a folder on the way that is missing (the rest of the path is then kept as it is).
int syncRootItemLocation(const std::filesystem::path& path, std::filesystem::path* location);

// While it lives, marks the calling thread as one that never sends a file-system request
// through a mount of this process. A request from a marked thread that reaches a filter
// anyway is counted, and in builds without NDEBUG it ends the process with a message (a
// programming error). Guards nest; not movable.
class OwnMountRequestGuard {
public:
    OwnMountRequestGuard();
    ~OwnMountRequestGuard();
    OwnMountRequestGuard(const OwnMountRequestGuard&) = delete;
    OwnMountRequestGuard& operator=(const OwnMountRequestGuard&) = delete;

private:
    int thread_;
};
// The requests marked threads have sent through a mount of this process so far.
std::uint64_t guardedOwnMountRequests();

// The time-out of every wait for the provider; applies to waits that start afterwards.
void setCallbackTimeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds callbackTimeout();

// Where the filter keeps the placeholder state and contents of `syncRootPath`:
// <data folder>/brivon/filter/<escaped path>. nullopt without a data folder.
std::optional<std::filesystem::path> filterStoreFolder(const std::filesystem::path& syncRootPath);

}  // namespace skyfold
