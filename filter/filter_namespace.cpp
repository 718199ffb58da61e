#define FUSE_USE_VERSION 312
// Namespace operations: removing and renaming items below the mount, with the provider's
// questions (NOTIFY_DELETE, NOTIFY_RENAME) asked before and the completions raised after;
// a folder is replaced or removed only when its true content is known to be empty.
// Threads: FUSE worker threads. mu_ guards the acknowledgement requests; a StateLocks mutex
// the record of the item whose identity is kept. Errors: 0 or -errno (-EACCES when the
// provider refused, -EIO when it did not answer in time).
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
#include <optional>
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

int CloudFilter::checkFolderEmpty(const std::string& rel, const Requester& caller) {
    const std::string path = backing(rel);
    if (!caller.self) {
        if (int r = ensurePopulated(rel, caller)) return r;
        // A listing that failed or was not usable leaves the folder on demand: it only looks
        // empty, and removing or replacing it would lose what the cloud holds in it.
        StateRead record = store_.readRecord(rel);
        if (record.error) return record.error == ENOENT ? -ENOENT : -EIO;
        if (record.present && record.state.placeholder && record.state.populationEnabled &&
            callbackFor(CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS) != nullptr) {
            return -EIO;
        }
    }
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return -errno;
    bool empty = true;
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return empty ? 0 : -ENOTEMPTY;
}

int CloudFilter::askProvider(CF_CALLBACK_TYPE type, const std::string& rel, const PlaceholderState& state,
                             bool isDirectory, const Requester& caller, const std::string& targetRel) {
    if (callbackFor(type) == nullptr) return 0;
    auto ack = std::make_shared<Ack>();
    ack->kind = type == CF_CALLBACK_TYPE_NOTIFY_DELETE ? RequestKind::Delete : RequestKind::Rename;
    ack->key = newTransferKey();
    ack->deadline = deadlineFromNow();
    {
        MutexLock lock(mu_);
        if (stopping_) return -EIO;
        requests_[ack->key] = ack;
    }
    struct stat st {};
    std::int64_t size = ::lstat(backing(rel).c_str(), &st) == 0 ? st.st_size : 0;
    CF_CALLBACK_PARAMETERS params;
    std::wstring target;
    if (type == CF_CALLBACK_TYPE_NOTIFY_DELETE) {
        params.Delete.Flags = isDirectory ? CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY : 0;
    } else {
        params.Rename.Flags = isDirectory ? CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY : 0;
        target = fullPath(targetRel);
    }
    raise(type, rel, &state, size, ack->key, caller, params, std::move(target));
    MutexLock lock(mu_);
    while (!ack->finished && !stopping_) {
        if (changed_.wait_until(lock.native(), ack->deadline) == std::cv_status::timeout && Clock::now() >= ack->deadline) {
            expireLocked(*ack);
        }
    }
    if (!ack->finished || ack->timedOut) return -EIO;
    return ack->status == STATUS_SUCCESS ? 0 : -EACCES;
}

int CloudFilter::removeFile(const std::string& path, const Requester& caller) {
    std::string stored = backing(path);
    StateRead record = store_.readRecord(path);
    const bool notify = !caller.self && record.present && record.state.placeholder;
    if (notify) {
        if (int r = askProvider(CF_CALLBACK_TYPE_NOTIFY_DELETE, path, record.state, false, caller, {})) return r;
    }
    struct stat st {};
    bool known = ::lstat(stored.c_str(), &st) == 0;
    if (::unlink(stored.c_str()) != 0) return -errno;
    if (known) {
        MutexLock lock(mu_);
        transferProperties_.erase(st.st_ino);
    }
    if (notify) {
        raise(CF_CALLBACK_TYPE_NOTIFY_DELETE_COMPLETION, path, &record.state, 0, 0, caller, CF_CALLBACK_PARAMETERS{});
    }
    if (!caller.self) changes().report(SyncRootChangeKind::Removed, path);
    return 0;
}

int CloudFilter::removeFolder(const std::string& path, const Requester& caller) {
    std::string stored = backing(path);
    // A folder that only looks empty because it was never listed is not removed.
    if (int r = checkFolderEmpty(path, caller)) return r;
    StateRead record = store_.readRecord(path);
    const bool notify = !caller.self && record.present && record.state.placeholder;
    if (notify) {
        if (int r = askProvider(CF_CALLBACK_TYPE_NOTIFY_DELETE, path, record.state, true, caller, {})) return r;
    }
    if (::rmdir(stored.c_str()) != 0) return -errno;
    if (notify) {
        CF_CALLBACK_PARAMETERS params;
        params.DeleteCompletion.Flags = CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY;
        raise(CF_CALLBACK_TYPE_NOTIFY_DELETE_COMPLETION, path, &record.state, 0, 0, caller, params);
    }
    if (!caller.self) changes().report(SyncRootChangeKind::Removed, path, true);
    return 0;
}

int CloudFilter::renameItem(const std::string& from, const std::string& to, unsigned int flags, const Requester& caller) {
    std::string source = backing(from), target = backing(to);
    StateRead src = store_.readRecord(from);
    StateRead dst = store_.readRecord(to);
    if (src.error) return -src.error;
    const bool srcPlaceholder = src.present && src.state.placeholder;
    const bool dstPlaceholder = dst.error == 0 && dst.present && dst.state.placeholder;
    if (!caller.self && (flags & RENAME_EXCHANGE) && (srcPlaceholder || dstPlaceholder)) return -EINVAL;
    struct stat sourceSt {}, dstSt {};
    if (::lstat(source.c_str(), &sourceSt) != 0) return -errno;
    const bool dstExists = ::lstat(target.c_str(), &dstSt) == 0;
    bool keepTargetIdentity = false;
    bool targetDeleted = false;  // the provider was asked about the item being replaced
    if (!caller.self) {
        if (dstExists && S_ISDIR(dstSt.st_mode) && !(flags & (RENAME_NOREPLACE | RENAME_EXCHANGE))) {
            // A folder is replaced only when it is empty, judged by its true content.
            if (!S_ISDIR(sourceSt.st_mode)) return -EISDIR;
            if (int r = checkFolderEmpty(to, caller)) return r;
            dst = store_.readRecord(to);
        }
        if (dstExists && dstPlaceholder && !(flags & RENAME_NOREPLACE)) {
            if (!srcPlaceholder && S_ISREG(sourceSt.st_mode) && S_ISREG(dstSt.st_mode)) {
                // New content saved over a cloud file: the file keeps its identity and is
                // no longer in sync.
                keepTargetIdentity = true;
            } else if (int r = askProvider(CF_CALLBACK_TYPE_NOTIFY_DELETE, to, dst.state,
                                           S_ISDIR(dstSt.st_mode), caller, {})) {
                return r;
            } else {
                targetDeleted = true;
            }
        }
        if (srcPlaceholder) {
            if (int r = askProvider(CF_CALLBACK_TYPE_NOTIFY_RENAME, from, src.state, S_ISDIR(sourceSt.st_mode), caller, to)) {
                return r;
            }
        }
    }
    if (keepTargetIdentity) {
        MutexLock lock(stateLocks_.forInode(sourceSt.st_ino));
        PlaceholderState updated = dst.state;
        updated.inSync = false;
        updated.hydrated = true;
        updated.localRanges.clear();
        // The replaced content's cloud version is what the new content was edited from.
        const auto synced = dst.state.inSync ? std::optional<SyncedVersion>(SyncedVersion{
                                                   dstSt.st_size, dstSt.st_mtim.tv_sec * 1000000000LL + dstSt.st_mtim.tv_nsec})
                                             : readSyncedVersionAt(target);
        if (synced) store_.rememberSyncedVersion(from, *synced);
        if (int err = store_.writeRecord(from, updated)) return -err;
    }
    if (env().renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), flags) != 0) {
        int err = errno;
        if (keepTargetIdentity) {
            MutexLock lock(stateLocks_.forInode(sourceSt.st_ino));
            store_.writeRecord(from, src.present ? src.state : PlaceholderState{});  // none: the record goes
        }
        return -err;
    }
    if (targetDeleted) {
        CF_CALLBACK_PARAMETERS params;
        params.DeleteCompletion.Flags = S_ISDIR(dstSt.st_mode) ? CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY : 0;
        raise(CF_CALLBACK_TYPE_NOTIFY_DELETE_COMPLETION, to, &dst.state, 0, 0, caller, params);
    }
    if (!caller.self && srcPlaceholder) {
        CF_CALLBACK_PARAMETERS params;
        params.RenameCompletion.Flags = S_ISDIR(sourceSt.st_mode) ? CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY : 0;
        raise(CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION, to, &src.state, sourceSt.st_size, 0, caller, params,
                fullPath(from));
    }
    if (!caller.self) {
        changes().reportRename(from, to, S_ISDIR(sourceSt.st_mode));
        if (flags & RENAME_EXCHANGE) changes().reportRename(to, from, S_ISDIR(dstSt.st_mode));
    }
    return 0;
}

}  // namespace skyfold
