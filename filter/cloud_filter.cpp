// Connects a provider's table of callbacks to a FUSE-mounted tree whose files live under
// storePath_. Each raised callback becomes a record that the pool owns while it runs, and the
// provider's later operations find their waiting request again through its transfer key.
// finishLocked removes a finished request from requests_ and from the per-inode hydration or
// listing table, then wakes the waiters on changed_; execute calls it with mu_ held. invalidate
// queues paths that invalidatorLoop hands to FUSE one at a time on its own thread.
// listedWithAttributes_ records, per folder inode, when its entries were last given to the kernel
// and last made stale.
#define FUSE_USE_VERSION 312
// The filter's core: construction, paths, raising callbacks on the pool, the table of
// requests that wait for the provider (finish, expiry) and the dispatch of the provider's
// answers (execute), and the kernel cache invalidation thread. The concerns live beside it:
// filter_store.cpp, filter_population.cpp, filter_hydration.cpp, filter_namespace.cpp,
// filter_self_requests.cpp, filter_lifecycle.cpp.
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

#include <algorithm>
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


CloudFilter::CloudFilter(CF_CONNECTION_KEY key, std::filesystem::path mountPath, std::filesystem::path storePath,
                         const CF_CALLBACK_REGISTRATION* table, const void* context, CF_CONNECT_FLAGS flags)
    : key_(key),
      mountPath_(std::move(mountPath)),
      mountPrefix_(mountPath_.string() == "/" ? std::string() : mountPath_.string()),
      storePath_(std::move(storePath)),
      treePath_((storePath_ / "tree").string()),
      stagingPath_((storePath_ / "staging").string()),
      context_(const_cast<void*>(context)),
      flags_(flags),
      store_(treePath_, stagingPath_),
      changes_(std::make_shared<SyncRootChangeFeed>(mountPath_, treePath_)) {
    // The table ends at its first CF_CALLBACK_TYPE_NONE entry, or at once if it is null. Types at
    // or above CF_CALLBACK_TYPE_COUNT are skipped, and a later entry for the same type replaces an
    // earlier one.
    for (auto* entry = table; entry != nullptr && entry->Type != CF_CALLBACK_TYPE_NONE; ++entry) {
        if (entry->Type < CF_CALLBACK_TYPE_COUNT) table_[entry->Type] = entry->Callback;
    }
}

CloudFilter::~CloudFilter() { stop(); }

// Trailing slashes are stripped after normalising. With mount "/mnt/c", "/mnt/c/a/b/" gives "/a/b"
// and "/mnt/c" gives "/". "/mnt/cd" fails the check for a slash after the prefix and gives an
// empty string, which marks a path outside the mount.
std::string CloudFilter::relativePath(const std::filesystem::path& path) const {
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (text == mountPrefix_ || (mountPrefix_.empty() && text == "/")) return "/";
    if (text.size() > mountPrefix_.size() && text.compare(0, mountPrefix_.size(), mountPrefix_) == 0 &&
        text[mountPrefix_.size()] == '/') {
        return text.substr(mountPrefix_.size());
    }
    return {};
}

// Inverse of relativePath: "/" maps to the mount path itself, and any other relative path is
// appended to the prefix.
std::wstring CloudFilter::fullPath(const std::string& rel) const {
    return utf8ToWide(rel == "/" ? (mountPrefix_.empty() ? "/" : mountPrefix_) : mountPrefix_ + rel);
}


// One atomic counter serves the whole process, so keys stay distinct across threads and across
// filter instances.
CF_TRANSFER_KEY CloudFilter::newTransferKey() {
    static std::atomic<CF_TRANSFER_KEY> next{0x1000};
    return next.fetch_add(1);
}

CloudFilter::Clock::time_point CloudFilter::deadlineFromNow() const { return Clock::now() + callbackTimeout(); }

// ---------------------------------------------------------------------------------------
// Raising callbacks

namespace {

// Everything one callback needs, owned until it returns.
struct CallbackCall {
    // The record lives on the heap behind a shared_ptr captured by the pool task. The raw pointers
    // that run stores into info and process point into its own strings and stay valid until the
    // callback returns.
    CF_CALLBACK callback = nullptr;
    std::wstring path, extraPath, imagePath;
    std::string identity;
    bool hasIdentity = false;
    bool hasProcess = false;
    CF_PROCESS_INFO process;
    CF_CALLBACK_INFO info;
    CF_CALLBACK_PARAMETERS params;
    CF_CALLBACK_TYPE type = CF_CALLBACK_TYPE_NONE;

    void run() {
        info.VolumeDosName = L"";
        info.VolumeGuidName = L"";
        info.NormalizedPath = path.c_str();
        // Without an identity the callback sees a null pointer with length zero.
        info.FileIdentity = hasIdentity ? identity.data() : nullptr;
        info.FileIdentityLength = hasIdentity ? static_cast<std::uint32_t>(identity.size()) : 0;
        if (hasProcess) {
            // An empty image path, as left by a failed readlink, reaches the callback as null.
            process.ImagePath = imagePath.empty() ? nullptr : imagePath.c_str();
            info.ProcessInfo = &process;
        }
        // Only the two rename types carry the second path, each in its own parameter field.
        if (type == CF_CALLBACK_TYPE_NOTIFY_RENAME) params.Rename.TargetPath = extraPath.c_str();
        if (type == CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION) params.RenameCompletion.SourcePath = extraPath.c_str();
        callback(&info, &params);
        // Completion routines this thread queued run now, while the filter waits for the data.
        while (SleepEx(0, true) > 0) {
        }
    }
};

// The caller is known by thread id. Its Tgid line in /proc gives the process id, and if the status
// file cannot be read the thread id stays as ProcessId.
void fillProcess(CallbackCall& call, pid_t tid) {
    call.hasProcess = true;
    call.process.ProcessId = static_cast<std::uint32_t>(tid);
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(tid));
    if (FILE* f = std::fopen(path, "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            int tgid = 0;
            if (std::sscanf(line, "Tgid: %d", &tgid) == 1) {
                call.process.ProcessId = static_cast<std::uint32_t>(tgid);
                break;
            }
        }
        std::fclose(f);
    }
    std::snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(tid));
    char exe[4096];
    // readlink does not terminate the buffer, so only its first n bytes are converted.
    ssize_t n = ::readlink(path, exe, sizeof exe - 1);
    if (n > 0) call.imagePath = utf8ToWide(std::string_view(exe, static_cast<std::size_t>(n)));
}

}  // namespace

void CloudFilter::raise(CF_CALLBACK_TYPE type, const std::string& rel, const PlaceholderState* state,
                        std::int64_t fileSize, CF_TRANSFER_KEY transferKey, const Requester& caller,
                        CF_CALLBACK_PARAMETERS params, std::wstring extraPath) {
    // With no callback registered for the type, nothing is raised.
    CF_CALLBACK callback = callbackFor(type);
    if (callback == nullptr) return;
    auto call = std::make_shared<CallbackCall>();
    call->callback = callback;
    call->type = type;
    call->path = fullPath(rel);
    call->extraPath = std::move(extraPath);
    // The identity is passed only for a placeholder that has a non-empty one.
    if (state != nullptr && state->placeholder && !state->identity.empty()) {
        call->identity = state->identity;
        call->hasIdentity = true;
    }
    call->info.ConnectionKey = key_;
    call->info.CallbackContext = context_;
    call->info.FileSize = fileSize;
    call->info.TransferKey = transferKey;
    // The request key is the transfer key, so the provider can answer by either.
    call->info.RequestKey = transferKey;
    call->info.PriorityHint = 15;
    struct stat st {};
    // FileId is set only when the backing entry can be lstat'ed, and it is the backing inode.
    if (::lstat(backing(rel).c_str(), &st) == 0) call->info.FileId = static_cast<std::int64_t>(st.st_ino);
    // Process details are gathered only when the connection asked for them and the caller's pid is
    // known.
    if (caller.pid > 0 && (flags_ & CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO)) fillProcess(*call, caller.pid);
    call->params = params;
    // The callback runs later on the pool, so raise returns before the provider sees it.
    pool_.post([call] { call->run(); });
}

// ---------------------------------------------------------------------------------------
// Waiting for the provider

void CloudFilter::finishLocked(Request& request) {
    // The flag lets execute reject answers for a request that is still referenced elsewhere.
    request.finished = true;
    requests_.erase(request.key);
    if (request.kind == RequestKind::FetchData) {
        auto& hydration = static_cast<Hydration&>(request);
        auto it = hydrations_.find(hydration.inode);
        // The pointer comparison keeps a newer hydration for the same inode from being erased by
        // an older one finishing.
        if (it != hydrations_.end() && it->second.get() == &hydration) hydrations_.erase(it);
    } else if (request.kind == RequestKind::FetchPlaceholders) {
        auto& listing = static_cast<Listing&>(request);
        auto it = listings_.find(listing.inode);
        if (it != listings_.end() && it->second.get() == &listing) listings_.erase(it);
    }
    changed_.notify_all();
}

void CloudFilter::expireLocked(Request& request) {
    // A request that has already finished is not marked as timed out.
    if (request.finished) return;
    request.timedOut = true;
    // Clearing the whole set bounds its size. After that, late answers for the dropped keys get
    // the invalid-request error instead of the timeout error.
    if (expiredKeys_.size() > 10000) expiredKeys_.clear();
    expiredKeys_.insert(request.key);
    finishLocked(request);
}

// ---------------------------------------------------------------------------------------
// Answers from the provider

HRESULT CloudFilter::execute(const CF_OPERATION_INFO& info, CF_OPERATION_PARAMETERS& params) {
    // The shared_ptr keeps the request alive after mu_ is released, even if it is finished in the
    // meantime.
    std::shared_ptr<Request> request;
    {
        MutexLock lock(mu_);
        auto it = requests_.find(info.TransferKey);
        // An unknown key that expired earlier reports a timeout, and any other unknown key is
        // invalid.
        if (it == requests_.end()) {
            return fromWin32(expiredKeys_.count(info.TransferKey) ? ERROR_CLOUD_FILE_REQUEST_TIMEOUT
                                                                  : ERROR_CLOUD_FILE_INVALID_REQUEST);
        }
        request = it->second;
        if (request->finished) {
            return fromWin32(request->timedOut ? ERROR_CLOUD_FILE_REQUEST_TIMEOUT : ERROR_CLOUD_FILE_INVALID_REQUEST);
        }
        switch (info.Type) {
            case CF_OPERATION_TYPE_ACK_DELETE:
            case CF_OPERATION_TYPE_ACK_RENAME: {
                RequestKind want = info.Type == CF_OPERATION_TYPE_ACK_DELETE ? RequestKind::Delete : RequestKind::Rename;
                // An acknowledgement must match the kind of request it answers. Its status is
                // stored, and the request finishes at once.
                if (request->kind != want) return fromWin32(ERROR_CLOUD_FILE_INVALID_REQUEST);
                auto& ack = static_cast<Ack&>(*request);
                ack.status = info.Type == CF_OPERATION_TYPE_ACK_DELETE ? params.AckDelete.CompletionStatus
                                                                       : params.AckRename.CompletionStatus;
                finishLocked(ack);
                return S_OK;
            }
            case CF_OPERATION_TYPE_TRANSFER_DATA:
                // A data transfer does not finish the request here: transferData works outside
                // mu_, so the same hydration may take several transfers.
                if (request->kind != RequestKind::FetchData) return fromWin32(ERROR_CLOUD_FILE_INVALID_REQUEST);
                break;
            case CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS:
                if (request->kind != RequestKind::FetchPlaceholders) return fromWin32(ERROR_CLOUD_FILE_INVALID_REQUEST);
                // One answer per listing: the request leaves the table while it is applied.
                requests_.erase(request->key);
                break;
            default:
                return fromWin32(ERROR_NOT_SUPPORTED);
        }
    }
    // The transfer runs after the lock is released, with the request held by the shared_ptr.
    if (info.Type == CF_OPERATION_TYPE_TRANSFER_DATA) return transferData(static_cast<Hydration&>(*request), params);
    return transferPlaceholders(static_cast<Listing&>(*request), params);
}

// ---------------------------------------------------------------------------------------
// Kernel cache invalidation (on its own thread: never from inside a request handler)

void CloudFilter::invalidate(const std::string& rel) {
    // What the kernel holds of this folder's entries may be old now: the next listing gives
    // them all again.
    struct stat st {};
    // Only a directory gets its invalidation time set, so entriesKnownToKernel returns false for
    // it until a later listing.
    if (::lstat(backing(rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        MutexLock listed(listedMu_);
        listedWithAttributes_[st.st_ino].invalidated = Clock::now();
    }
    MutexLock lock(invalidateMu_);
    // After the invalidator is stopped, new paths are dropped and not queued.
    if (invalidatorStop_) return;
    invalidations_.push_back(rel);
    invalidateWake_.notify_one();
}

bool CloudFilter::entriesKnownToKernel(ino_t folder) {
    MutexLock lock(listedMu_);
    auto it = listedWithAttributes_.find(folder);
    if (it == listedWithAttributes_.end()) return false;
    const ListedFolder& f = it->second;
    // True only when the last listing was given after the last invalidation and is still younger
    // than kEntriesKnownFor.
    return f.given > f.invalidated && Clock::now() - f.given < filter_detail::kEntriesKnownFor;
}

void CloudFilter::noteEntriesGiven(ino_t folder, Clock::time_point listingStarted) {
    MutexLock lock(listedMu_);
    const Clock::time_point now = Clock::now();
    // Folders not listed or invalidated for long are let go of here, so the table stays small.
    if (listedWithAttributes_.size() >= 1024) {
        for (auto it = listedWithAttributes_.begin(); it != listedWithAttributes_.end();) {
            const bool old = now - std::max(it->second.given, it->second.invalidated) >= filter_detail::kEntriesKnownFor;
            it = old ? listedWithAttributes_.erase(it) : std::next(it);
        }
    }
    ListedFolder& f = listedWithAttributes_[folder];
    // The listing's start time is what counts. For a listing started at t=10, an invalidation at
    // t=12 and this call at t=15, 10 > 12 fails, so given stays unchanged and the entries count as
    // not known.
    if (listingStarted > f.invalidated) f.given = listingStarted;
}

void CloudFilter::forgetCached(const std::string& rel) {
    invalidate(rel);
    // The parent is invalidated too, because its listing holds this entry; the root has no parent.
    if (rel != "/") invalidate(filter_detail::parentOf(rel));
}

void CloudFilter::invalidatorLoop() {
    MutexLock lock(invalidateMu_);
    for (;;) {
        // The wait wakes on stop or on a queued path. Paths still queued at stop are never sent.
        invalidateWake_.wait(lock.native(), [this]() REQUIRES(invalidateMu_) { return invalidatorStop_ || !invalidations_.empty(); });
        if (invalidatorStop_) return;
        std::string rel = std::move(invalidations_.front());
        invalidations_.pop_front();
        // The lock is dropped during the FUSE call, so invalidate can keep queueing while a path
        // is being invalidated.
        lock.unlock();
        fuse_invalidate_path(fuse_, rel.c_str());
        lock.lock();
    }
}

}  // namespace skyfold
