#define FUSE_USE_VERSION 312
// Population: a folder that is still on demand is listed by the provider before a program
// sees its entries (ensurePopulated), and the entries the provider transfers are made in a
// staging folder and renamed in complete with their records (transferPlaceholders).
// Threads: ensurePopulated runs on FUSE worker threads; transferPlaceholders on the thread of
// the provider's CfExecute. mu_ guards the listing table; the folder's StateLocks mutex its
// record. Errors: -errno to the FUSE handler, an HRESULT to the provider.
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

void notifyFolderCreated(const std::filesystem::path& path);  // cloud_files.cpp

using namespace filter_detail;

int CloudFilter::ensurePopulated(const std::string& rel, const Requester& caller) {
    if (caller.self) return 0;
    std::string path = backing(rel);
    StateRead record = store_.readRecord(rel);
    if (record.error) return record.error == ENOENT || record.error == ENOTDIR ? 0 : -EIO;
    if (!record.present || !record.state.placeholder || !record.state.populationEnabled) return 0;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;

    std::shared_ptr<Listing> listing;
    bool raiseNow = false;
    {
        MutexLock lock(mu_);
        if (stopping_) return -EIO;
        auto it = listings_.find(st.st_ino);
        if (it != listings_.end()) {
            listing = it->second;
        } else {
            if (callbackFor(CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS) == nullptr) return 0;
            listing = std::make_shared<Listing>();
            listing->kind = RequestKind::FetchPlaceholders;
            listing->key = newTransferKey();
            listing->inode = st.st_ino;
            listing->rel = rel;
            listing->dirFd.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
            listing->deadline = deadlineFromNow();
            if (!listing->dirFd.valid()) return -EIO;
            listings_[st.st_ino] = listing;
            requests_[listing->key] = listing;
            raiseNow = true;
        }
    }
    if (raiseNow) {
        CF_CALLBACK_PARAMETERS params;
        params.FetchPlaceholders.Pattern = L"*";
        raise(CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS, rel, &record.state, 0, listing->key, caller, params);
    }
    bool expired = false;
    {
        MutexLock lock(mu_);
        while (!listing->finished && !stopping_) {
            if (changed_.wait_until(lock.native(), listing->deadline) == std::cv_status::timeout &&
                Clock::now() >= listing->deadline && !listing->finished) {
                expireLocked(*listing);
                expired = true;
            }
        }
        if (!listing->finished) return -EIO;  // stopping
    }
    if (expired) {
        CF_CALLBACK_PARAMETERS params;
        params.Cancel.Flags = CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT;
        raise(CF_CALLBACK_TYPE_CANCEL_FETCH_PLACEHOLDERS, rel, &record.state, 0, listing->key, caller, params);
    }
    return listing->timedOut || listing->status != STATUS_SUCCESS ? -EIO : 0;
}

namespace {

// A time of the basic info (100 ns units since 1601) as a Unix time.
timespec unixTimeOf(std::int64_t fileTime) {
    constexpr std::int64_t UnixEpoch = 116444736000000000;  // 1970-01-01 in those units
    constexpr std::int64_t PerSecond = 10000000;
    timespec ts{};
    const std::int64_t since = fileTime - UnixEpoch;
    std::int64_t seconds = since / PerSecond, rest = since % PerSecond;
    if (rest < 0) {
        rest += PerSecond;
        --seconds;
    }
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>(rest * 100);
    return ts;
}

}  // namespace

HRESULT CloudFilter::createPlaceholder(int dirFd, CF_PLACEHOLDER_CREATE_INFO& entry, int worker, std::string* createdName,
                                       bool* createdDir) {
    static std::atomic<std::uint64_t> stagingCounter{0};
    std::string name = entry.RelativeFileName ? wideToUtf8(entry.RelativeFileName) : std::string();
    if (!validComponent(name)) return fromWin32(ERROR_INVALID_NAME);
    if (entry.FileIdentityLength > CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH ||
        (entry.FileIdentityLength > 0 && entry.FileIdentity == nullptr) || entry.FsMetadata.FileSize < 0) {
        return E_INVALIDARG;
    }
    const bool isDir = entry.FsMetadata.BasicInfo.FileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    PlaceholderState state;
    state.placeholder = true;
    state.inSync = entry.Flags & CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    state.populationEnabled = isDir && !(entry.Flags & CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION);
    state.hydrated = !isDir && entry.FsMetadata.FileSize == 0;
    state.identity.assign(static_cast<const char*>(entry.FileIdentity), entry.FileIdentityLength);
    // The last-write time as given (the others are not kept). A time the store refuses leaves
    // the time of creation: the item is made all the same.
    const bool setTime = entry.FsMetadata.BasicInfo.LastWriteTime != 0;
    const timespec times[2] = {{0, UTIME_OMIT}, unixTimeOf(entry.FsMetadata.BasicInfo.LastWriteTime)};
    // A file's size, state and time; 0 or an errno.
    auto completeFile = [&](int fd) {
        const int err = ::ftruncate(fd, entry.FsMetadata.FileSize) == 0 ? store_.writeRecord(fd, state) : errno;
        if (err == 0 && setTime) ::futimens(fd, times);
        return err;
    };
    // A file is made unnamed in the folder itself and linked in under its name once complete:
    // no staging entry to make and take away again, and no rename between folders (which the
    // kernel lets happen one at a time per file system). Where the store cannot make unnamed
    // files, or they cannot be linked through /proc, the file is staged like a folder.
    if (!isDir && tmpfileUsable_.load(std::memory_order_relaxed)) {
        const int fd = env().openat(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
        if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            tmpfileUsable_.store(false, std::memory_order_relaxed);
        } else if (fd < 0) {
            return hresultFromErrno(errno);
        } else {
            int err = completeFile(fd);
            char self[32];
            std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
            if (err == 0 && env().linkat(AT_FDCWD, self, dirFd, name.c_str(), AT_SYMLINK_FOLLOW) != 0) err = errno;
            ::close(fd);
            if (err == 0) {
                *createdName = std::move(name);
                *createdDir = false;
                return S_OK;
            }
            if (err == EEXIST) return fromWin32(ERROR_ALREADY_EXISTS);
            if (err != ENOENT) return hresultFromErrno(err);
            // No /proc to link through (or the folder is gone: staging says which).
            if (::access("/proc/self/fd", F_OK) != 0) tmpfileUsable_.store(false, std::memory_order_relaxed);
        }
    }
    const std::string temp =
        stagingPath_ + "/" + std::to_string(worker) + "/n" + std::to_string(stagingCounter.fetch_add(1));
    int err = 0;
    if (isDir) {
        err = env().mkdir(temp.c_str(), 0755) == 0 ? env().writeStateAt(temp, state) : errno;
        if (err == 0 && setTime) ::utimensat(AT_FDCWD, temp.c_str(), times, 0);
    } else {
        const int fd = env().open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            err = errno;
        } else {
            err = completeFile(fd);
            ::close(fd);
        }
    }
    // The entry appears under its name only complete, with its state (never as an ordinary
    // empty item); a name that is taken stays as it is.
    if (err == 0 && env().renameat2(AT_FDCWD, temp.c_str(), dirFd, name.c_str(), RENAME_NOREPLACE) != 0) err = errno;
    if (err != 0) {
        if (isDir) ::rmdir(temp.c_str()); else ::unlink(temp.c_str());
        return err == EEXIST ? fromWin32(ERROR_ALREADY_EXISTS) : hresultFromErrno(err);
    }
    *createdName = std::move(name);
    *createdDir = isDir;
    return S_OK;
}

HRESULT CloudFilter::transferPlaceholders(Listing& listing, CF_OPERATION_PARAMETERS& params) {
    auto& batch = params.TransferPlaceholders;
    auto finish = [&](NTSTATUS status) {
        MutexLock lock(mu_);
        listing.status = status;
        finishLocked(listing);
    };
    if (batch.CompletionStatus != STATUS_SUCCESS) {
        finish(batch.CompletionStatus);
        return S_OK;
    }
    if (batch.PlaceholderCount > 0 && batch.PlaceholderArray == nullptr) {
        finish(STATUS_INVALID_PARAMETER);
        return E_INVALIDARG;
    }
    // A large listing is made by two threads, each with a staging folder of its own: making
    // entries is mostly the kernel's work, and two of them run side by side.
    const std::uint32_t count = batch.PlaceholderCount;
    struct ListingWorker {
        std::vector<std::string> folders;
        std::uint32_t made = 0;
        bool storeFailed = false;  // an entry the store could not take (not one it refused)
    };
    ListingWorker workers[2];
    auto makeRange = [&](std::uint32_t from, std::uint32_t to, int worker) noexcept {
        for (std::uint32_t i = from; i < to; ++i) {
            CF_PLACEHOLDER_CREATE_INFO& entry = batch.PlaceholderArray[i];
            try {
                std::string name;
                bool isDir = false;
                entry.Result = createPlaceholder(listing.dirFd.get(), entry, worker, &name, &isDir);
                if (entry.Result != S_OK) {
                    if (entry.Result != fromWin32(ERROR_ALREADY_EXISTS) && entry.Result != fromWin32(ERROR_INVALID_NAME) &&
                        entry.Result != E_INVALIDARG) {
                        workers[worker].storeFailed = true;
                    }
                    continue;
                }
                ++workers[worker].made;
                if (isDir) workers[worker].folders.push_back(joinRel(listing.rel, name));
            } catch (...) {
                entry.Result = E_OUTOFMEMORY;
            }
        }
    };
    std::uint32_t split = count;
    std::thread helper;
    if (count >= kParallelPlaceholders) {
        try {
            helper = std::thread(makeRange, count / 2, count, 1);
            split = count / 2;
        } catch (const std::system_error&) {
            split = count;  // no second thread: this one makes them all
        }
    }
    makeRange(0, split, 0);
    if (helper.joinable()) helper.join();
    const std::uint32_t processed = workers[0].made + workers[1].made;
    std::vector<std::string> createdFolders = std::move(workers[0].folders);
    createdFolders.insert(createdFolders.end(), workers[1].folders.begin(), workers[1].folders.end());
    batch.EntriesProcessed = processed;
    // An entry missing for the store's sake (a full disk, a failing rename) leaves the folder
    // on demand, and the waiting program's listing fails: the next one asks the provider again
    // instead of showing the folder without it for good.
    const bool incomplete = workers[0].storeFailed || workers[1].storeFailed;
    if ((batch.Flags & CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_DISABLE_ON_DEMAND_POPULATION) && !incomplete) {
        MutexLock lock(stateLocks_.forInode(listing.inode));
        StateRead record = store_.readRecord(listing.dirFd.get());
        if (record.present && record.state.placeholder) {
            record.state.populationEnabled = false;
            store_.writeRecord(listing.dirFd.get(), record.state);
        }
    }
    // The watcher learns of the new folders before the listing is answered, so nothing a
    // program puts into them afterwards goes unseen.
    for (const auto& rel : createdFolders) notifyFolderCreated(std::filesystem::path(mountPrefix_ + rel));
    // Invalidated before the waiting program goes on: its listing then counts as one that
    // gave the kernel the new entries.
    invalidate(listing.rel);
    finish(incomplete ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
    return S_OK;
}

}  // namespace skyfold
