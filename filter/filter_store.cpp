// Provider calls that change or read an item's placeholder record through a handle: each first
// checks that the handle still names the item at the relative path, then reads the record, changes
// it under the per-inode state lock, writes it back, and invalidates the item once the lock is
// released. convert and update can end by calling dehydrate. dehydrate raises the notify callback
// with no lock held, then locks again, checks the record once more and lets dropContent write the
// record and free the bytes. getInfo copies the record into the caller's buffer without taking a
// lock.
#define FUSE_USE_VERSION 312
// The placeholder store: the provider's operations on items' records through handles
// (convert, update, info, dehydrate). Every record change happens under the item's
// StateLocks mutex; mu_ is taken only to look at running hydrations.
// Threads: any thread of the provider (the Cf... calls). Errors: an HRESULT.
#include "filter/cloud_filter.h"

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "log/log_statement.h"
#include "platform/child_process.h"
#include "filter/filter_detail.h"
#include "platform/text.h"
#include "platform/unique_fd.h"


namespace skyfold {

using namespace filter_detail;

// ---------------------------------------------------------------------------------------
// Placeholder operations on handles

int CloudFilter::checkHandle(const FileHandle& handle, const std::string& rel, struct stat* st) const {
    // Returns an errno value, not an HRESULT: EBADF when the handle is unusable, and lstat's errno
    // when the path is gone. Callers map ENOENT (an inode mismatch) to ERROR_NOT_A_CLOUD_FILE.
    struct stat hs {};
    if (!handle.valid() || ::fstat(handle.fd(), &hs) != 0) return EBADF;
    if (::lstat(backing(rel).c_str(), st) != 0) return errno;
    // The handle must name this very item (not a link's target elsewhere).
    return hs.st_ino == st->st_ino ? 0 : ENOENT;
}

// Only a regular file or folder that is not yet a placeholder can be converted. Fields of a record
// that exists but is not a placeholder are kept.
HRESULT CloudFilter::convert(const FileHandle& handle, const std::string& rel, const void* identity,
                             std::uint32_t identityLength, CF_CONVERT_FLAGS flags) {
    struct stat st {};
    if (int err = checkHandle(handle, rel, &st)) return err == ENOENT ? fromWin32(ERROR_NOT_A_CLOUD_FILE) : hresultFromErrno(err);
    if (identityLength > CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH || (identityLength > 0 && identity == nullptr)) {
        return E_INVALIDARG;
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return fromWin32(ERROR_CLOUD_FILE_INVALID_REQUEST);
    const std::string path = backing(rel);
    bool dehydrateAfter = false;
    {
        // The lock belongs to the inode, not the path, so two paths that reach the same item share
        // one lock.
        MutexLock lock(stateLocks_.forInode(st.st_ino));
        StateRead record = store_.readRecord(rel);
        if (record.error) return hresultFromErrno(record.error);
        if (record.present && record.state.placeholder) return fromWin32(ERROR_CLOUD_FILE_INVALID_REQUEST);
        PlaceholderState updated = record.present ? record.state : PlaceholderState{};
        updated.placeholder = true;
        // The identity is replaced outright; a length of 0 leaves it empty.
        updated.identity.assign(static_cast<const char*>(identity), identityLength);
        updated.inSync = flags & CF_CONVERT_FLAG_MARK_IN_SYNC;
        if (S_ISDIR(st.st_mode)) {
            updated.populationEnabled = flags & CF_CONVERT_FLAG_ENABLE_ON_DEMAND_POPULATION;
        } else {
            // A converted file keeps its bytes, so it starts out hydrated.
            updated.hydrated = true;
            dehydrateAfter = flags & CF_CONVERT_FLAG_DEHYDRATE;
        }
        if (int err = store_.writeRecord(rel, updated)) return hresultFromErrno(err);
    }
    invalidate(rel);
    // The conversion stays written even if dehydrate then fails, for example with NOT_IN_SYNC when
    // MARK_IN_SYNC was not passed as well.
    if (dehydrateAfter) return dehydrate(handle, rel);
    return S_OK;
}

// Unlike convert, this needs an existing placeholder, and it applies the flags in a fixed order.
// When both flags of a pair are set, the later one wins: REMOVE_FILE_IDENTITY beats a new
// identity, and CLEAR_IN_SYNC beats MARK_IN_SYNC.
HRESULT CloudFilter::update(const FileHandle& handle, const std::string& rel, const CF_FS_METADATA* metadata,
                            const void* identity, std::uint32_t identityLength, CF_UPDATE_FLAGS flags) {
    struct stat st {};
    if (int err = checkHandle(handle, rel, &st)) return err == ENOENT ? fromWin32(ERROR_NOT_A_CLOUD_FILE) : hresultFromErrno(err);
    if (identityLength > CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH || (identityLength > 0 && identity == nullptr)) {
        return E_INVALIDARG;
    }
    const std::string path = backing(rel);
    const bool isDir = S_ISDIR(st.st_mode);
    {
        MutexLock lock(stateLocks_.forInode(st.st_ino));
        StateRead record = store_.readRecord(rel);
        if (record.error) return hresultFromErrno(record.error);
        if (!record.present || !record.state.placeholder) return fromWin32(ERROR_NOT_A_CLOUD_FILE);
        PlaceholderState updated = record.state;
        // VERIFY_IN_SYNC is checked before anything changes, so a failure leaves the record as it
        // was.
        if ((flags & CF_UPDATE_FLAG_VERIFY_IN_SYNC) && !updated.inSync) return fromWin32(ERROR_CLOUD_FILE_NOT_IN_SYNC);
        if (identity != nullptr) updated.identity.assign(static_cast<const char*>(identity), identityLength);
        if (flags & CF_UPDATE_FLAG_REMOVE_FILE_IDENTITY) updated.identity.clear();
        if (flags & CF_UPDATE_FLAG_MARK_IN_SYNC) updated.inSync = true;
        if (flags & CF_UPDATE_FLAG_CLEAR_IN_SYNC) updated.inSync = false;
        if (isDir && (flags & CF_UPDATE_FLAG_ENABLE_ON_DEMAND_POPULATION)) updated.populationEnabled = true;
        if (isDir && (flags & CF_UPDATE_FLAG_DISABLE_ON_DEMAND_POPULATION)) updated.populationEnabled = false;
        // Only a dehydrated file with no local ranges takes a new size. For example, a dehydrated
        // 100-byte file given FileSize 250 is truncated to 250 with no content. A negative
        // FileSize is ignored.
        if (metadata != nullptr && !isDir && !updated.hydrated && updated.localRanges.empty() && metadata->FileSize >= 0 &&
            metadata->FileSize != st.st_size) {
            if (::truncate(path.c_str(), metadata->FileSize) != 0) return hresultFromErrno(errno);
        }
        if (int err = store_.writeRecord(rel, updated)) return hresultFromErrno(err);
    }
    invalidate(rel);
    // DEHYDRATE is ignored for folders.
    if (!isDir && (flags & CF_UPDATE_FLAG_DEHYDRATE)) return dehydrate(handle, rel);
    return S_OK;
}

HRESULT CloudFilter::getInfo(const FileHandle& handle, const std::string& rel, void* buffer, std::uint32_t length,
                             std::uint32_t* returned) {
    // Zeroed first, so every error path reports 0 bytes.
    if (returned) *returned = 0;
    struct stat st {};
    if (int err = checkHandle(handle, rel, &st)) return err == ENOENT ? fromWin32(ERROR_NOT_A_CLOUD_FILE) : hresultFromErrno(err);
    StateRead record = store_.readRecord(rel);
    if (record.error) return hresultFromErrno(record.error);
    if (!record.present || !record.state.placeholder) return fromWin32(ERROR_NOT_A_CLOUD_FILE);
    // From here on, length is at least the fixed size, so the subtraction below cannot wrap.
    if (buffer == nullptr || length < CF_PLACEHOLDER_BASIC_INFO_FIXED_SIZE) return fromWin32(ERROR_INSUFFICIENT_BUFFER);
    struct stat rootSt {};
    ::lstat(treePath_.c_str(), &rootSt);
    CF_PLACEHOLDER_BASIC_INFO fixed{};
    fixed.PinState = record.state.pin == PinState::Pinned     ? CF_PIN_STATE_PINNED
                     : record.state.pin == PinState::Unpinned ? CF_PIN_STATE_UNPINNED
                                                          : CF_PIN_STATE_UNSPECIFIED;
    fixed.InSyncState = record.state.inSync ? CF_IN_SYNC_STATE_IN_SYNC : CF_IN_SYNC_STATE_NOT_IN_SYNC;
    fixed.FileId = static_cast<std::int64_t>(st.st_ino);
    fixed.SyncRootFileId = static_cast<std::int64_t>(rootSt.st_ino);
    fixed.FileIdentityLength = static_cast<std::uint32_t>(record.state.identity.size());
    std::memcpy(buffer, &fixed, CF_PLACEHOLDER_BASIC_INFO_FIXED_SIZE);
    // For example, with room for 4 identity bytes but a 10-byte identity, the fixed part is
    // already copied, returned equals the fixed size, and ERROR_MORE_DATA is returned.
    if (length - CF_PLACEHOLDER_BASIC_INFO_FIXED_SIZE < record.state.identity.size()) {
        if (returned) *returned = CF_PLACEHOLDER_BASIC_INFO_FIXED_SIZE;
        return fromWin32(ERROR_MORE_DATA);
    }
    std::memcpy(static_cast<char*>(buffer) + CF_PLACEHOLDER_BASIC_INFO_FIXED_SIZE, record.state.identity.data(),
                record.state.identity.size());
    if (returned) *returned = CF_PLACEHOLDER_BASIC_INFO_FIXED_SIZE + fixed.FileIdentityLength;
    return S_OK;
}

// Called with the item's state lock held. The record is read through the same descriptor that is
// then punched, so both refer to one file. An empty file has nothing to fetch and so counts as
// hydrated.
int CloudFilter::dropContent(const std::string& rel, const struct stat& st) {
    UniqueFd fd(::open(backing(rel).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return errno;
    StateRead record = store_.readRecord(fd.get());
    if (record.error) return record.error;
    record.state.hydrated = st.st_size == 0;
    record.state.localRanges.clear();
    // The record says "dehydrated" before the bytes go: a crash in between leaves stale
    // bytes that are never shown, not a hydrated file full of holes.
    if (int err = store_.writeRecord(fd.get(), record.state)) return err;
    if (st.st_size > 0 &&
        ::fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, st.st_size) != 0) {
        // This fallback runs when hole punching fails. Truncating to 0 and back to the old size
        // gives the same all-hole content at the same size.
        if (::ftruncate(fd.get(), 0) != 0 || ::ftruncate(fd.get(), st.st_size) != 0) return errno;
    }
    // The file stands for the same content as before: its mtime stays.
    const timespec keep[2] = {{0, UTIME_OMIT}, st.st_mtim};
    ::futimens(fd.get(), keep);
    return 0;
}

HRESULT CloudFilter::dehydrate(const FileHandle& handle, const std::string& rel) {
    struct stat st {};
    if (int err = checkHandle(handle, rel, &st)) return err == ENOENT ? fromWin32(ERROR_NOT_A_CLOUD_FILE) : hresultFromErrno(err);
    if (!S_ISREG(st.st_mode)) return fromWin32(ERROR_CLOUD_FILE_INVALID_REQUEST);
    // This runs before the lock is taken and before the running-hydration check below.
    settleHydration(st.st_ino);  // a hydration that only has its record left to write is done
    PlaceholderState state;
    {
        MutexLock lock(stateLocks_.forInode(st.st_ino));
        StateRead record = store_.readRecord(rel);
        if (record.error) return hresultFromErrno(record.error);
        if (!record.present || !record.state.placeholder) return fromWin32(ERROR_NOT_A_CLOUD_FILE);
        if (!record.state.inSync) return fromWin32(ERROR_CLOUD_FILE_NOT_IN_SYNC);
        // A placeholder that is in sync but has no cloud identity cannot be fetched back, so it is
        // refused.
        if (!record.state.hasCloudIdentity()) return fromWin32(ERROR_CLOUD_FILE_INVALID_REQUEST);
        {
            // The lock order is the state lock first, then mu_.
            MutexLock requestsLock(mu_);
            if (hydrations_.count(st.st_ino)) return fromWin32(ERROR_CLOUD_FILE_INVALID_REQUEST);
        }
        state = record.state;
    }
    // The callbacks are raised as this process. The same params object serves both notifications.
    const Requester caller = selfRequester();
    CF_CALLBACK_PARAMETERS params;
    // Raised with no state lock held, so the record is read again before any bytes are dropped.
    raise(CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE, rel, &state, st.st_size, 0, caller, params);
    int err = 0;
    {
        MutexLock lock(stateLocks_.forInode(st.st_ino));
        StateRead record = store_.readRecord(rel);
        // Checked again under the lock: a write may have changed the file meanwhile.
        if (record.error || !record.present || !record.state.placeholder || !record.state.inSync) {
            return fromWin32(ERROR_CLOUD_FILE_NOT_IN_SYNC);
        }
        // st is the stat taken before the callback, so dropContent uses that size and mtime.
        err = dropContent(rel, st);
    }
    if (err) return hresultFromErrno(err);
    invalidate(rel);
    // The completion notice is raised only after the content has been dropped.
    raise(CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE_COMPLETION, rel, &state, st.st_size, 0, caller, params);
    return S_OK;
}

}  // namespace skyfold
