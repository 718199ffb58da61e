#define FUSE_USE_VERSION 312
// Hydration: the byte ranges a reader needs are fetched from the provider (ensureLocal), the
// provider's data is written into the store and the record (transferData), waits end on a
// delivered chunk, a failure, the deadline or stop; content changes hydrate first
// (prepareContentChange); explicit hydration and progress reports from the provider.
// Threads: FUSE worker threads wait; the provider's CfExecute/CfReportProviderProgress
// threads deliver. mu_ guards the hydration table and transfer properties; a file's
// StateLocks mutex its record. Errors: -errno (-EIO on failure or time-out) to the FUSE
// handler, an HRESULT/NTSTATUS to the provider.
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

int CloudFilter::ensureLocal(const std::string& rel, int fd, std::int64_t start, std::int64_t end, const Requester& caller,
                             bool explicitHydration, NTSTATUS* failure, bool* timedOut, bool* started) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -errno;
    if (!S_ISREG(st.st_mode)) return 0;
    const std::int64_t size = st.st_size;
    start = std::max<std::int64_t>(start, 0);
    end = std::min<std::int64_t>(end, size);
    if (start >= end) return 0;
    StateRead record = store_.readRecord(fd);
    if (record.error) return -EIO;
    if (!record.present || !record.state.placeholder || record.state.coversRange(start, end)) return 0;
    if (caller.self && !explicitHydration) return 0;  // this process sees the store as it is
    if (rel.empty()) return -EIO;  // removed while open: there is no item left to ask for

    std::shared_ptr<Hydration> hydration;
    bool raiseNow = false;
    {
        MutexLock lock(mu_);
        if (stopping_) return -EIO;
        if (auto failed = recentFailures_.find(st.st_ino); failed != recentFailures_.end()) {
            if (!explicitHydration && Clock::now() < failed->second + kRetryWindow) return -EIO;
            recentFailures_.erase(failed);
        }
        auto it = hydrations_.find(st.st_ino);
        if (it != hydrations_.end()) {
            hydration = it->second;
        } else {
            if (callbackFor(CF_CALLBACK_TYPE_FETCH_DATA) == nullptr) return -EIO;
            hydration = std::make_shared<Hydration>();
            hydration->kind = RequestKind::FetchData;
            hydration->key = newTransferKey();
            hydration->inode = st.st_ino;
            hydration->size = size;
            hydration->modified = st.st_mtim;
            hydration->rel = rel;
            char self[64];
            std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
            hydration->fd.reset(::open(self, O_RDWR | O_CLOEXEC));
            if (!hydration->fd.valid()) return -EIO;
            if (record.state.hydrated) {
                hydration->received.add(0, size);
            } else {
                for (const auto& r : record.state.localRanges.ranges()) hydration->received.add(r.first, r.second);
            }
            hydration->deadline = deadlineFromNow();
            hydrations_[st.st_ino] = hydration;
            requests_[hydration->key] = hydration;
            raiseNow = true;
        }
    }
    if (raiseNow) {
        // The registered hydration policy is Full: the whole file is asked for once.
        CF_CALLBACK_PARAMETERS params;
        params.FetchData.Flags = explicitHydration ? CF_CALLBACK_FETCH_DATA_FLAG_EXPLICIT_HYDRATION : 0;
        params.FetchData.RequiredFileOffset = 0;
        params.FetchData.RequiredLength = size;
        params.FetchData.OptionalFileOffset = 0;
        params.FetchData.OptionalLength = size;
        raise(CF_CALLBACK_TYPE_FETCH_DATA, rel, &record.state, size, hydration->key, caller, params);
    }
    if (started != nullptr) {
        *started = true;
        return 0;
    }
    int result = 0;
    bool expired = false;
    bool superseded = false;
    {
        MutexLock lock(mu_);
        for (;;) {
            // A program's read goes on once its bytes are there; an explicit hydration returns
            // once the record says so too (its caller may look at the placeholder next).
            if (hydration->received.covers(start, end) && (!explicitHydration || hydration->finished)) break;
            if (hydration->superseded) {
                superseded = true;  // the content changed: the record says what is local now
                break;
            }
            if (hydration->failed.intersects(start, end)) {
                if (failure) *failure = hydration->failure;
                result = -EIO;
                if (recentFailures_.size() > 4096) recentFailures_.clear();
                recentFailures_[hydration->inode] = Clock::now();
                break;
            }
            if (hydration->finished || stopping_) {
                if (timedOut) *timedOut = hydration->timedOut;
                result = -EIO;
                if (hydration->timedOut) recentFailures_[hydration->inode] = Clock::now();
                break;
            }
            if (changed_.wait_until(lock.native(), hydration->deadline) == std::cv_status::timeout && Clock::now() >= hydration->deadline &&
                !hydration->finished) {
                expireLocked(*hydration);
                expired = true;
            }
        }
    }
    if (expired) cancelTransfer(*hydration, CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT);
    if (superseded) {
        // Rewritten content is all local; content replaced by a new cloud version is not,
        // and is never shown as the zeros of its holes.
        StateRead now = store_.readRecord(fd);
        if (now.error || (now.present && now.state.placeholder && !now.state.coversRange(start, end))) return -EIO;
    }
    return result;
}

void CloudFilter::cancelTransfer(const Hydration& hydration, std::uint32_t flags) {
    CF_CALLBACK_PARAMETERS params;
    params.Cancel.Flags = flags;
    params.Cancel.FileOffset = 0;
    params.Cancel.Length = hydration.size;
    StateRead record = store_.readRecord(hydration.fd.get());
    raise(CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, hydration.rel, record.present ? &record.state : nullptr, hydration.size, hydration.key, Requester{},
          params);
}

void CloudFilter::forgetFailedHydration(ino_t inode) {
    MutexLock lock(mu_);
    recentFailures_.erase(inode);
}

bool CloudFilter::contentArrived(ino_t inode) {
    MutexLock lock(mu_);
    auto it = hydrations_.find(inode);
    if (it == hydrations_.end()) return false;
    const Hydration& hydration = *it->second;
    return !hydration.superseded && hydration.failed.empty() && hydration.received.covers(0, hydration.size);
}

void CloudFilter::settleHydration(ino_t inode) {
    MutexLock lock(mu_);
    for (;;) {
        auto it = hydrations_.find(inode);
        if (it == hydrations_.end()) return;
        std::shared_ptr<Hydration> hydration = it->second;
        if (hydration->finished || stopping_ || !hydration->received.covers(0, hydration->size)) return;
        if (changed_.wait_until(lock.native(), hydration->deadline) == std::cv_status::timeout) return;
    }
}

int CloudFilter::prepareContentChange(const std::string& rel, int fd, const Requester& caller, bool truncatingToZero) {
    StateRead record = store_.readRecord(fd);
    if (record.error) return -EIO;
    if (!record.present || !record.state.placeholder) return 0;
    if (record.state.inSync == false && record.state.hydrated) return 0;  // nothing to change
    if (!record.state.hydrated && !truncatingToZero && !caller.self) {
        // The change applies to the whole content: it waits for the running download.
        NTSTATUS failure = 0;
        int r = ensureLocal(rel, fd, 0, std::numeric_limits<std::int64_t>::max(), caller, false, &failure);
        if (r != 0) return failure == ntstatusFromWin32(ERROR_DISK_FULL) ? -ENOSPC : r;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -errno;
    {
        MutexLock lock(stateLocks_.forInode(st.st_ino));
        record = store_.readRecord(fd);
        if (record.error) return -EIO;
        if (!record.present || !record.state.placeholder) return 0;
        // The in-sync flag goes before the content changes: a crash in between never leaves
        // changed content marked as having a cloud copy. From here on a running transfer
        // writes nothing more into the file (it checks this record under the same lock).
        if (record.state.inSync) store_.rememberSyncedVersion(fd, {st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec});
        record.state.inSync = false;
        record.state.hydrated = true;
        record.state.localRanges.clear();
        if (int err = store_.writeRecord(fd, record.state)) return -err;
    }
    std::shared_ptr<Hydration> stale;
    {
        MutexLock lock(mu_);
        auto it = hydrations_.find(st.st_ino);
        if (it != hydrations_.end() && !it->second->finished) {
            stale = it->second;
            stale->superseded = true;
            finishLocked(*stale);
        }
    }
    if (stale) cancelTransfer(*stale, CF_CALLBACK_CANCEL_FLAG_IO_ABORTED);
    return 0;
}

int CloudFilter::openItem(const std::string& rel, int fd, const Requester& caller, bool truncating,
                          OpenedItem* opened) {
    StateRead record = store_.readRecord(fd);
    bool arrived = false;
    if (!record.error && record.present && record.state.placeholder && !record.state.hydrated) {
        struct stat st {};
        if (::fstat(fd, &st) == 0) {
            // A hydration that has all its bytes may still be flushing them before its
            // record says so: the content is whole already, so this open keeps the page
            // cache its reader filled without waiting for that flush.
            arrived = contentArrived(st.st_ino);
            // The pause after a failed hydration holds off the read-ahead of the open that
            // saw it; a new open asks the provider again.
            forgetFailedHydration(st.st_ino);
        }
        record = store_.readRecord(fd);
    }
    if (record.error) return -EIO;
    if (truncating) {
        if (int r = prepareContentChange(rel, fd, caller, true)) return r;
        if (::ftruncate(fd, 0) != 0) return -errno;
    }
    opened->placeholder = record.present && record.state.placeholder;
    const bool local = !opened->placeholder || record.state.hydrated || arrived;
    // Content that is all local keeps the page cache between opens (the filter drops it
    // when it changes the content). This process reading unfetched bytes must not put
    // them in the cache, so its opens of such files bypass the cache.
    opened->keepCache = local;
    opened->directIo = !local && caller.self;
    if (opened->placeholder && !caller.self) {
        raise(CF_CALLBACK_TYPE_NOTIFY_FILE_OPEN_COMPLETION, rel, &record.state, 0, 0, caller, CF_CALLBACK_PARAMETERS{});
    }
    return 0;
}

void CloudFilter::closeItem(const std::string& rel, int fd, const Requester& caller) {
    if (caller.self) return;
    StateRead record = store_.readRecord(fd);
    raise(CF_CALLBACK_TYPE_NOTIFY_FILE_CLOSE_COMPLETION, rel, record.present ? &record.state : nullptr, 0, 0, caller,
          CF_CALLBACK_PARAMETERS{});
}

HRESULT CloudFilter::transferData(Hydration& hydration, const CF_OPERATION_PARAMETERS& params) {
    const auto& transfer = params.TransferData;
    const std::int64_t offset = transfer.Offset, length = transfer.Length;
    if (offset < 0 || length <= 0 || offset > hydration.size || length > hydration.size - offset) {
        return fromWin32(ERROR_CLOUD_FILE_INVALID_REQUEST);
    }
    if (offset % kTransferAlignment != 0 || (length % kTransferAlignment != 0 && offset + length != hydration.size)) {
        return fromWin32(ERROR_CLOUD_FILE_INVALID_REQUEST);
    }
    if (transfer.CompletionStatus != STATUS_SUCCESS) {
        MutexLock lock(mu_);
        if (hydration.finished) return fromWin32(hydration.timedOut ? ERROR_CLOUD_FILE_REQUEST_TIMEOUT : ERROR_CLOUD_FILE_INVALID_REQUEST);
        hydration.failed.add(offset, offset + length);
        hydration.failure = transfer.CompletionStatus;
        hydration.deadline = deadlineFromNow();
        RangeSet all = hydration.received;
        for (const auto& r : hydration.failed.ranges()) all.add(r.first, r.second);
        if (all.covers(0, hydration.size)) finishLocked(hydration);
        changed_.notify_all();
        return S_OK;
    }
    if (transfer.Buffer == nullptr) return E_INVALIDARG;
    const char* data = static_cast<const char*>(transfer.Buffer);
    // The bytes go in under the item's state lock, and only while the record still says the
    // content is the cloud's and not all local: a write or truncation (which records the
    // change under the same lock first) makes the rest of this transfer stale.
    bool stale = false;
    int writeError = 0;
    {
        MutexLock lock(stateLocks_.forInode(hydration.inode));
        StateRead record = store_.readRecord(hydration.fd.get());
        struct stat st {};
        // A new size (the cloud item changed and the placeholder was updated) is a content
        // change too: these bytes belong to the old one.
        if (record.error || !record.present || !record.state.placeholder || record.state.hydrated || ::fstat(hydration.fd.get(), &st) != 0 ||
            st.st_size != hydration.size) {
            stale = true;
        } else {
            std::int64_t done = 0;
            while (done < length) {
                ssize_t n = store_.write(hydration.fd.get(), data + done, static_cast<std::size_t>(length - done), offset + done);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    writeError = errno;
                    break;
                }
                done += n;
            }
        }
    }
    if (stale || writeError != 0) {
        {
            MutexLock lock(mu_);
            if (hydration.finished) {
                return fromWin32(hydration.timedOut ? ERROR_CLOUD_FILE_REQUEST_TIMEOUT : ERROR_CLOUD_FILE_INVALID_REQUEST);
            }
            if (stale) {
                hydration.superseded = true;
            } else {
                // The store cannot take the bytes (a full disk): the rest fails now rather than
                // leaving readers to wait for the time-out.
                hydration.failed.add(offset, hydration.size);
                hydration.failure = ntstatusFromWin32(win32ErrorFromErrno(writeError));
                if (recentFailures_.size() > 4096) recentFailures_.clear();
                recentFailures_[hydration.inode] = Clock::now();
            }
            finishLocked(hydration);
        }
        if (writeError != 0) {
            LogStatementA(ERR) << "cloud filter: cannot store downloaded bytes of " << hydration.rel << ": "
                               << std::strerror(writeError) << std::endl;
        }
        cancelTransfer(hydration, CF_CALLBACK_CANCEL_FLAG_IO_ABORTED);
        return stale ? fromWin32(ERROR_CLOUD_FILE_INVALID_REQUEST) : hresultFromErrno(writeError);
    }
    // Fetched bytes are the content the file already stands for: its mtime stays.
    const timespec keep[2] = {{0, UTIME_OMIT}, hydration.modified};
    ::futimens(hydration.fd.get(), keep);
    // Readers waiting for these bytes go on at once: they read them from the store's page
    // cache. The record follows; it says "hydrated" only once the whole content is on disk,
    // and that flush of a large file must not hold up the reader of its last bytes.
    {
        MutexLock lock(mu_);
        hydration.received.add(offset, offset + length);
        hydration.deadline = deadlineFromNow();
        changed_.notify_all();
    }
    bool complete = false;
    int flushError = 0;
    {
        MutexLock lock(stateLocks_.forInode(hydration.inode));
        StateRead record = store_.readRecord(hydration.fd.get());
        if (record.present && record.state.placeholder && !record.state.hydrated) {
            record.state.localRanges.add(offset, offset + length);
            if (record.state.localRanges.covers(0, hydration.size)) {
                // The content is on disk before the record says so; when it cannot be flushed
                // the record stays as it was, and the next read fetches the file again.
                if (store_.flush(hydration.fd.get()) != 0) flushError = errno;
                record.state.hydrated = true;
                record.state.localRanges.clear();
                complete = true;
            }
            if (flushError == 0) store_.writeRecord(hydration.fd.get(), record.state);
        }
    }
    if (flushError != 0) {
        LogStatementA(ERR) << "cloud filter: cannot flush downloaded content of " << hydration.rel << ": "
                           << std::strerror(flushError) << std::endl;
    }
    MutexLock lock(mu_);
    hydration.deadline = deadlineFromNow();  // the flush above may have taken a while
    if (complete || hydration.received.covers(0, hydration.size)) {
        if (!hydration.finished) finishLocked(hydration);
    }
    changed_.notify_all();
    return S_OK;
}

HRESULT CloudFilter::reportProgress(CF_TRANSFER_KEY transferKey, std::int64_t total, std::int64_t completed) {
    MutexLock lock(mu_);
    auto it = requests_.find(transferKey);
    if (it == requests_.end() || it->second->kind != RequestKind::FetchData || total < 0 || completed < 0) {
        return fromWin32(ERROR_CLOUD_FILE_INVALID_REQUEST);
    }
    auto& hydration = static_cast<Hydration&>(*it->second);
    hydration.deadline = deadlineFromNow();
    auto& properties = transferProperties_[hydration.inode];
    properties.completed = static_cast<std::uint64_t>(completed);
    properties.total = static_cast<std::uint64_t>(total);
    properties.status = completed < total ? kTransferringStatus : 0;
    return S_OK;
}

HRESULT CloudFilter::setTransferProperties(const std::string& rel, std::uint64_t completed, std::uint64_t total,
                                           std::uint32_t status) {
    struct stat st {};
    if (::lstat(backing(rel).c_str(), &st) != 0) return hresultFromErrno(errno);
    MutexLock lock(mu_);
    transferProperties_[st.st_ino] = {completed, total, status};
    return S_OK;
}

HRESULT CloudFilter::hydrate(const FileHandle& handle, const std::string& rel, std::int64_t offset, std::int64_t length,
                             bool wait) {
    struct stat st {};
    if (int err = checkHandle(handle, rel, &st)) return err == ENOENT ? fromWin32(ERROR_NOT_A_CLOUD_FILE) : hresultFromErrno(err);
    if (offset < 0 || length < 0) return E_INVALIDARG;
    if (S_ISDIR(st.st_mode)) return S_OK;
    UniqueFd fd(::open(backing(rel).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return hresultFromErrno(errno);
    const Requester caller = selfRequester();
    std::int64_t end = length > std::numeric_limits<std::int64_t>::max() - offset ? std::numeric_limits<std::int64_t>::max()
                                                                                  : offset + length;
    NTSTATUS failure = 0;
    bool timedOut = false;
    bool started = false;
    int r = ensureLocal(rel, fd.get(), offset, end, caller, true, &failure, &timedOut, wait ? nullptr : &started);
    if (r == 0) return started ? fromWin32(ERROR_IO_PENDING) : S_OK;
    if (timedOut) return fromWin32(ERROR_CLOUD_FILE_REQUEST_TIMEOUT);
    if (failure != 0) return static_cast<HRESULT>(static_cast<std::uint32_t>(failure) | 0x10000000u);
    return hresultFromErrno(-r);
}

}  // namespace skyfold
