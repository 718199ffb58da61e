// Serves a cloud files filter over a FUSE mount, showing a backing tree in the store folder whose
// items carry placeholder records read and written through the filter_detail helpers. An operation
// that needs a file's content, a folder's listing or the provider's consent registers a Request in
// requests_, indexed by inode in hydrations_ or listings_. It raises the provider's callback on a
// worker pool and waits on changed_ under mu_ until execute delivers an answer or the deadline
// passes. Answers write bytes or create entries in the store and then finish the request, while
// placeholder records change only under stateLocks_' per-inode lock. Kernel cache invalidations go
// to a thread of their own, and start and stop bring the mount and its threads up and down.
#define FUSE_USE_VERSION 312
#include "platform/cloudfiles/cloud_filter.h"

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
#include "platform/cloudfiles/filter_detail.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace skyfold {

void notifyFolderCreated(const std::filesystem::path& path);  // cloud_files.cpp

using namespace filter_detail;


// Closes the descriptor ensureLocal opened for the download. A negative value means none was
// opened.
CloudFilter::Hydration::~Hydration() {
    if (fd >= 0) ::close(fd);
}
CloudFilter::Listing::~Listing() {
    if (dirFd >= 0) ::close(dirFd);
}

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
      changes_(std::make_shared<SyncRootChangeFeed>(mountPath_, treePath_)) {
    // Copies the registration table by type, stopping at the first CF_CALLBACK_TYPE_NONE entry and
    // skipping types at or above CF_CALLBACK_TYPE_COUNT.
    for (auto* r = table; r != nullptr && r->Type != CF_CALLBACK_TYPE_NONE; ++r) {
        if (r->Type < CF_CALLBACK_TYPE_COUNT) table_[r->Type] = r->Callback;
    }
}

CloudFilter::~CloudFilter() { stop(); }

// Maps a path under the mount to the form used throughout: "/" for the mount itself, "/a/b" below
// it, and an empty string outside it. With the mount at /home/u/Cloud, /home/u/Cloud/docs/ gives
// /docs. /home/u/CloudX/a gives an empty string, because the prefix must be followed by '/'.
std::string CloudFilter::relativePath(const std::filesystem::path& path) const {
    std::string p = path.lexically_normal().string();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p == mountPrefix_ || (mountPrefix_.empty() && p == "/")) return "/";
    if (p.size() > mountPrefix_.size() && p.compare(0, mountPrefix_.size(), mountPrefix_) == 0 &&
        p[mountPrefix_.size()] == '/') {
        return p.substr(mountPrefix_.size());
    }
    return {};
}

// The inverse of relativePath: "/" gives the mount path itself, or "/" for a mount at the root.
std::wstring CloudFilter::fullPath(const std::string& rel) const {
    return utf8ToWide(rel == "/" ? (mountPrefix_.empty() ? "/" : mountPrefix_) : mountPrefix_ + rel);
}

// Tells whether the FUSE request comes from this process, so the filter's own work on the store
// triggers no listings or hydrations. With no FUSE context the pid is 0 and no /proc check is
// made.
CloudFilter::Requester CloudFilter::requester() {
    Requester who;
    fuse_context* ctx = fuse_get_context();
    who.pid = ctx ? ctx->pid : 0;
    if (who.pid == getpid()) {
        who.self = true;
    } else if (who.pid > 0) {
        // The kernel reports the calling thread; threads of this process are listed here.
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%d", static_cast<int>(who.pid));
        who.self = ::access(path, F_OK) == 0;
    }
    if (who.self) noteOwnRequest(who.pid);
    return who;
}

CF_TRANSFER_KEY CloudFilter::newTransferKey() {
    // Each call takes the next key from one counter shared by every filter in the process. execute
    // and reportProgress find requests by these keys.
    static std::atomic<CF_TRANSFER_KEY> next{0x1000};
    return next.fetch_add(1);
}

// Deadlines always count from now. transferData and reportProgress renew them, so a download that
// keeps making progress does not time out.
CloudFilter::Clock::time_point CloudFilter::deadlineFromNow() const { return Clock::now() + callbackTimeout(); }

// ---------------------------------------------------------------------------------------
// Raising callbacks

namespace {

// Everything one callback needs, owned until it returns.
struct CallbackCall {
    CF_CALLBACK callback = nullptr;
    // These strings back the wide pointers put into info and params. They live in the shared
    // CallbackCall until run returns.
    std::wstring path, extraPath, imagePath;
    std::string identity;
    bool hasIdentity = false;
    bool hasProcess = false;
    CF_PROCESS_INFO process;
    CF_CALLBACK_INFO info;
    CF_CALLBACK_PARAMETERS params;
    CF_CALLBACK_TYPE type = CF_CALLBACK_TYPE_NONE;

    // Pointers into this object's own strings are set here, on the worker thread, right before the
    // call, once the object stays where it is.
    void run() {
        info.VolumeDosName = L"";
        info.VolumeGuidName = L"";
        info.NormalizedPath = path.c_str();
        info.FileIdentity = hasIdentity ? identity.data() : nullptr;
        info.FileIdentityLength = hasIdentity ? static_cast<std::uint32_t>(identity.size()) : 0;
        if (hasProcess) {
            process.ImagePath = imagePath.empty() ? nullptr : imagePath.c_str();
            info.ProcessInfo = &process;
        }
        // Rename callbacks take their second path from extraPath: the target for a rename, the
        // source for a rename completion.
        if (type == CF_CALLBACK_TYPE_NOTIFY_RENAME) params.Rename.TargetPath = extraPath.c_str();
        if (type == CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION) params.RenameCompletion.SourcePath = extraPath.c_str();
        callback(&info, &params);
        // Completion routines this thread queued run now, while the filter waits for the data.
        while (SleepEx(0, true) > 0) {
        }
    }
};

// The kernel reports a thread id. The Tgid line of /proc/<tid>/status turns it into the process
// id, and the thread id stays when the file cannot be read. The image path comes from
// /proc/<tid>/exe, uses readlink's length because no null is written, and stays empty when
// readlink fails.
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
    ssize_t n = ::readlink(path, exe, sizeof exe - 1);
    if (n > 0) call.imagePath = utf8ToWide(std::string_view(exe, static_cast<std::size_t>(n)));
}

}  // namespace

// Builds a self-contained CallbackCall and posts it to pool_, so the callback runs on a worker and
// the caller does not wait for it. Nothing happens when the provider registered no callback of
// this type. The identity is passed only for a placeholder with a non-empty one.
void CloudFilter::raise(CF_CALLBACK_TYPE type, const std::string& rel, const PlaceholderState* state,
                        std::int64_t fileSize, CF_TRANSFER_KEY transferKey, const Requester& who,
                        CF_CALLBACK_PARAMETERS params, std::wstring extraPath) {
    CF_CALLBACK callback = callbackFor(type);
    if (callback == nullptr) return;
    auto call = std::make_shared<CallbackCall>();
    call->callback = callback;
    call->type = type;
    call->path = fullPath(rel);
    call->extraPath = std::move(extraPath);
    if (state != nullptr && state->placeholder && !state->identity.empty()) {
        call->identity = state->identity;
        call->hasIdentity = true;
    }
    call->info.ConnectionKey = key_;
    call->info.CallbackContext = context_;
    call->info.FileSize = fileSize;
    call->info.TransferKey = transferKey;
    // The request key is the transfer key, so an answer to any callback is found by the same key
    // in requests_.
    call->info.RequestKey = transferKey;
    call->info.PriorityHint = 15;
    struct stat st {};
    if (::lstat(backing(rel).c_str(), &st) == 0) call->info.FileId = static_cast<std::int64_t>(st.st_ino);
    // Process details are read from /proc only when the connection asked for them with
    // CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO.
    if (who.pid > 0 && (flags_ & CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO)) fillProcess(*call, who.pid);
    call->params = params;
    pool_.post([call] { call->run(); });
}

// ---------------------------------------------------------------------------------------
// Waiting for the provider

void CloudFilter::finishLocked(Request& r) {
    // Needs mu_ held. Marks the request done, drops it from requests_ and from its inode index,
    // and wakes every waiter. The index entry is erased only when it is this very request, not a
    // newer one for the same inode.
    r.finished = true;
    requests_.erase(r.key);
    if (r.kind == RequestKind::FetchData) {
        auto& h = static_cast<Hydration&>(r);
        auto it = hydrations_.find(h.inode);
        if (it != hydrations_.end() && it->second.get() == &h) hydrations_.erase(it);
    } else if (r.kind == RequestKind::FetchPlaceholders) {
        auto& l = static_cast<Listing&>(r);
        auto it = listings_.find(l.inode);
        if (it != listings_.end() && it->second.get() == &l) listings_.erase(it);
    }
    changed_.notify_all();
}

// Needs mu_ held, and does nothing for a finished request. The key stays in expiredKeys_, so a
// late answer gets ERROR_CLOUD_FILE_REQUEST_TIMEOUT. Once the set passes 10000 keys it is emptied,
// and late answers to older keys get the invalid-request error.
void CloudFilter::expireLocked(Request& r) {
    if (r.finished) return;
    r.timedOut = true;
    if (expiredKeys_.size() > 10000) expiredKeys_.clear();
    expiredKeys_.insert(r.key);
    finishLocked(r);
}

// Asks the provider for a placeholder directory's entries, with one Listing per directory inode
// that concurrent callers share and wait on together. Returns 0 when nothing is needed: own
// process, missing item, not a placeholder, population off, not a directory, or no callback.
// Returns -EIO on a record error, a stop, a time-out or a failed answer.
int CloudFilter::ensurePopulated(const std::string& rel, const Requester& who) {
    if (who.self) return 0;
    std::string path = backing(rel);
    StateRead sr = readStateAt(path);
    if (sr.error) return sr.error == ENOENT || sr.error == ENOTDIR ? 0 : -EIO;
    if (!sr.present || !sr.state.placeholder || !sr.state.populationEnabled) return 0;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;

    std::shared_ptr<Listing> listing;
    bool raiseNow = false;
    {
        std::lock_guard lock(mu_);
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
            // The directory is opened now, so transferPlaceholders creates entries relative to
            // this descriptor.
            listing->dirFd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
            listing->deadline = deadlineFromNow();
            if (listing->dirFd < 0) return -EIO;
            listings_[st.st_ino] = listing;
            requests_[listing->key] = listing;
            raiseNow = true;
        }
    }
    // Raised outside mu_, so an answer that arrives quickly can take the lock.
    if (raiseNow) {
        CF_CALLBACK_PARAMETERS params;
        params.FetchPlaceholders.Pattern = L"*";
        raise(CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS, rel, &sr.state, 0, listing->key, who, params);
    }
    bool expired = false;
    {
        std::unique_lock lock(mu_);
        // wait_until may wake early or spuriously. Expiry needs the deadline passed by the clock
        // and the listing still open, so an answer that arrived in between wins.
        while (!listing->finished && !stopping_) {
            if (changed_.wait_until(lock, listing->deadline) == std::cv_status::timeout &&
                Clock::now() >= listing->deadline && !listing->finished) {
                expireLocked(*listing);
                expired = true;
            }
        }
        if (!listing->finished) return -EIO;  // stopping
    }
    // The cancel is raised after mu_ is released.
    if (expired) {
        CF_CALLBACK_PARAMETERS params;
        params.Cancel.Flags = CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT;
        raise(CF_CALLBACK_TYPE_CANCEL_FETCH_PLACEHOLDERS, rel, &sr.state, 0, listing->key, who, params);
    }
    // status is set by transferPlaceholders. An expiry leaves it untouched, and timedOut covers
    // that case.
    return listing->timedOut || listing->status != STATUS_SUCCESS ? -EIO : 0;
}

// Makes bytes [start, end) of a placeholder file readable: one FetchData request per inode asks
// for the whole file, and the caller waits until its range has arrived, failed, been superseded or
// timed out. end is clipped to the file size, so a 10-byte read at offset 0 of a 4-byte file waits
// only for [0, 4). With started non-null it returns right after the request is raised. failure and
// timedOut receive the reason for -EIO.
int CloudFilter::ensureLocal(const std::string& rel, int fd, std::int64_t start, std::int64_t end, const Requester& who,
                             bool explicitHydration, NTSTATUS* failure, bool* timedOut, bool* started) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -errno;
    if (!S_ISREG(st.st_mode)) return 0;
    const std::int64_t size = st.st_size;
    start = std::max<std::int64_t>(start, 0);
    end = std::min<std::int64_t>(end, size);
    if (start >= end) return 0;
    StateRead sr = readState(fd);
    if (sr.error) return -EIO;
    if (!sr.present || !sr.state.placeholder || sr.state.coversRange(start, end)) return 0;
    if (who.self && !explicitHydration) return 0;  // this process sees the store as it is
    if (rel.empty()) return -EIO;  // removed while open: there is no item left to ask for

    std::shared_ptr<Hydration> h;
    bool raiseNow = false;
    {
        std::lock_guard lock(mu_);
        if (stopping_) return -EIO;
        // A file whose download failed within kRetryWindow fails at once with -EIO instead of
        // asking again. An explicit hydration ignores the window and clears the entry.
        if (auto failed = recentFailures_.find(st.st_ino); failed != recentFailures_.end()) {
            if (!explicitHydration && Clock::now() < failed->second + kRetryWindow) return -EIO;
            recentFailures_.erase(failed);
        }
        auto it = hydrations_.find(st.st_ino);
        if (it != hydrations_.end()) {
            h = it->second;
        } else {
            if (callbackFor(CF_CALLBACK_TYPE_FETCH_DATA) == nullptr) return -EIO;
            h = std::make_shared<Hydration>();
            h->kind = RequestKind::FetchData;
            h->key = newTransferKey();
            h->inode = st.st_ino;
            h->size = size;
            h->modified = st.st_mtim;
            h->rel = rel;
            char self[64];
            std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
            // Reopened through /proc/self/fd for reading and writing, so the request owns a
            // descriptor of its own for storing bytes, whatever mode the caller opened with and
            // however long it keeps it.
            h->fd = ::open(self, O_RDWR | O_CLOEXEC);
            if (h->fd < 0) return -EIO;
            // Ranges the record already holds count as received, so a reader of those bytes goes
            // on without waiting.
            if (sr.state.hydrated) {
                h->received.add(0, size);
            } else {
                for (const auto& r : sr.state.localRanges.ranges()) h->received.add(r.first, r.second);
            }
            h->deadline = deadlineFromNow();
            hydrations_[st.st_ino] = h;
            requests_[h->key] = h;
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
        raise(CF_CALLBACK_TYPE_FETCH_DATA, rel, &sr.state, size, h->key, who, params);
    }
    if (started != nullptr) {
        *started = true;
        return 0;
    }
    int result = 0;
    bool expired = false;
    bool superseded = false;
    {
        std::unique_lock lock(mu_);
        for (;;) {
            // A program's read goes on once its bytes are there; an explicit hydration returns
            // once the record says so too (its caller may look at the placeholder next).
            if (h->received.covers(start, end) && (!explicitHydration || h->finished)) break;
            if (h->superseded) {
                superseded = true;  // the content changed: the record says what is local now
                break;
            }
            // A failed range that overlaps the wanted one fails this read. The inode enters
            // recentFailures_ so later reads fail fast, and the map is emptied once it passes 4096
            // entries.
            if (h->failed.intersects(start, end)) {
                if (failure) *failure = h->failure;
                result = -EIO;
                if (recentFailures_.size() > 4096) recentFailures_.clear();
                recentFailures_[h->inode] = Clock::now();
                break;
            }
            // A finished request that neither covered, superseded nor failed this range ended by
            // time-out or by stop. Only a time-out enters the retry window.
            if (h->finished || stopping_) {
                if (timedOut) *timedOut = h->timedOut;
                result = -EIO;
                if (h->timedOut) recentFailures_[h->inode] = Clock::now();
                break;
            }
            if (changed_.wait_until(lock, h->deadline) == std::cv_status::timeout && Clock::now() >= h->deadline &&
                !h->finished) {
                expireLocked(*h);
                expired = true;
            }
        }
    }
    // The provider is told to stop after mu_ is released.
    if (expired) cancelTransfer(*h, CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT);
    if (superseded) {
        // Rewritten content is all local; content replaced by a new cloud version is not,
        // and is never shown as the zeros of its holes.
        StateRead now = readState(fd);
        // A superseded request succeeds only when the wanted range is now local or the file is no
        // longer a placeholder.
        if (now.error || (now.present && now.state.placeholder && !now.state.coversRange(start, end))) return -EIO;
    }
    return result;
}

// Asks the provider to stop the whole transfer, offset 0 through the full size, with an empty
// Requester so no process details are attached. The record is reread through the request's own
// descriptor and passed only when present.
void CloudFilter::cancelTransfer(const Hydration& h, std::uint32_t flags) {
    CF_CALLBACK_PARAMETERS params;
    params.Cancel.Flags = flags;
    params.Cancel.FileOffset = 0;
    params.Cancel.Length = h.size;
    StateRead sr = readState(h.fd);
    raise(CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, h.rel, sr.present ? &sr.state : nullptr, h.size, h.key, Requester{},
          params);
}

// Decides whether a directory may be removed or replaced. For another process it populates the
// directory first and then refuses with -EIO while population is still on. The emptiness check
// reads the backing directory and stops at its first entry other than . and ..
int CloudFilter::checkFolderEmpty(const std::string& rel, const Requester& who) {
    const std::string path = backing(rel);
    if (!who.self) {
        if (int r = ensurePopulated(rel, who)) return r;
        // A listing that failed or was not usable leaves the folder on demand: it only looks
        // empty, and removing or replacing it would lose what the cloud holds in it.
        StateRead sr = readStateAt(path);
        if (sr.error) return sr.error == ENOENT ? -ENOENT : -EIO;
        if (sr.present && sr.state.placeholder && sr.state.populationEnabled &&
            callbackFor(CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS) != nullptr) {
            return -EIO;
        }
    }
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return -errno;
    bool empty = true;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(d);
    return empty ? 0 : -ENOTEMPTY;
}

// Ends the retry window for the inode, so the next read asks the provider again.
void CloudFilter::forgetFailedHydration(ino_t inode) {
    std::lock_guard lock(mu_);
    recentFailures_.erase(inode);
}

// True only while a hydration for the inode is still indexed and all its bytes arrived without
// failure or supersession. Once finishLocked drops it, the answer is false.
bool CloudFilter::contentArrived(ino_t inode) {
    std::lock_guard lock(mu_);
    auto it = hydrations_.find(inode);
    if (it == hydrations_.end()) return false;
    const Hydration& h = *it->second;
    return !h.superseded && h.failed.empty() && h.received.covers(0, h.size);
}

// Waits out the gap in which a hydration has every byte but transferData is still flushing and
// writing the record. Returns when nothing is indexed, it finished, stop began, bytes are missing,
// or the deadline passes. The request is looked up again after each wake because finishLocked
// removes it from the index.
void CloudFilter::settleHydration(ino_t inode) {
    std::unique_lock lock(mu_);
    for (;;) {
        auto it = hydrations_.find(inode);
        if (it == hydrations_.end()) return;
        std::shared_ptr<Hydration> h = it->second;
        if (h->finished || stopping_ || !h->received.covers(0, h->size)) return;
        if (changed_.wait_until(lock, h->deadline) == std::cv_status::timeout) return;
    }
}

// Asks the provider to allow a delete or rename and waits for its acknowledgement. Returns 0 when
// allowed or when no callback is registered, -EACCES for any other answer status, and -EIO on a
// time-out or stop. The size passed is the backing item's, or 0 when lstat fails.
int CloudFilter::askProvider(CF_CALLBACK_TYPE type, const std::string& rel, const PlaceholderState& state,
                             bool isDirectory, const Requester& who, const std::string& targetRel) {
    if (callbackFor(type) == nullptr) return 0;
    auto ack = std::make_shared<Ack>();
    ack->kind = type == CF_CALLBACK_TYPE_NOTIFY_DELETE ? RequestKind::Delete : RequestKind::Rename;
    ack->key = newTransferKey();
    ack->deadline = deadlineFromNow();
    {
        std::lock_guard lock(mu_);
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
    // Raised only after the Ack is in requests_, so an answer that comes at once finds it.
    raise(type, rel, &state, size, ack->key, who, params, std::move(target));
    std::unique_lock lock(mu_);
    while (!ack->finished && !stopping_) {
        // expireLocked does nothing once the ack has finished, so an answer that races the
        // deadline still counts.
        if (changed_.wait_until(lock, ack->deadline) == std::cv_status::timeout && Clock::now() >= ack->deadline) {
            expireLocked(*ack);
        }
    }
    if (!ack->finished || ack->timedOut) return -EIO;
    return ack->status == STATUS_SUCCESS ? 0 : -EACCES;
}

// Runs before a write or truncation changes a placeholder's content. It waits for the whole file
// first, unless truncating to zero or acting for this process. Then it marks the record hydrated
// and not in sync, and supersedes and cancels any running download. A full disk during that
// download becomes -ENOSPC.
int CloudFilter::prepareContentChange(const std::string& rel, int fd, const Requester& who, bool truncatingToZero) {
    StateRead sr = readState(fd);
    if (sr.error) return -EIO;
    if (!sr.present || !sr.state.placeholder) return 0;
    if (sr.state.inSync == false && sr.state.hydrated) return 0;  // nothing to change
    if (!sr.state.hydrated && !truncatingToZero && !who.self) {
        // The change applies to the whole content: it waits for the running download.
        NTSTATUS failure = 0;
        // The end is the largest offset, and ensureLocal clips it to the file size.
        int r = ensureLocal(rel, fd, 0, std::numeric_limits<std::int64_t>::max(), who, false, &failure);
        if (r != 0) return failure == ntstatusFromWin32(ERROR_DISK_FULL) ? -ENOSPC : r;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -errno;
    {
        std::lock_guard lock(stateLocks_.forInode(st.st_ino));
        // Read again under the lock, since the record may have changed while the download was
        // awaited.
        sr = readState(fd);
        if (sr.error) return -EIO;
        if (!sr.present || !sr.state.placeholder) return 0;
        // The in-sync flag goes before the content changes: a crash in between never leaves
        // changed content marked as having a cloud copy. From here on a running transfer
        // writes nothing more into the file (it checks this record under the same lock).
        if (sr.state.inSync) rememberSyncedVersion(fd, {st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec});
        sr.state.inSync = false;
        sr.state.hydrated = true;
        sr.state.localRanges.clear();
        if (int err = writeState(fd, sr.state)) return -err;
    }
    std::shared_ptr<Hydration> stale;
    {
        std::lock_guard lock(mu_);
        auto it = hydrations_.find(st.st_ino);
        // A finished hydration is left alone. A running one is marked superseded, so its waiters
        // reread the record instead of failing.
        if (it != hydrations_.end() && !it->second->finished) {
            stale = it->second;
            stale->superseded = true;
            finishLocked(*stale);
        }
    }
    if (stale) cancelTransfer(*stale, CF_CALLBACK_CANCEL_FLAG_IO_ABORTED);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Answers from the provider

HRESULT CloudFilter::execute(const CF_OPERATION_INFO& info, CF_OPERATION_PARAMETERS& params) {
    // Routes a provider operation to its request by transfer key. An unknown key gets the time-out
    // error when it expired and the invalid-request error otherwise. A type that does not fit the
    // request's kind is refused. Acknowledgements finish here under mu_, while data and listing
    // transfers run after the lock is released.
    std::shared_ptr<Request> request;
    {
        std::lock_guard lock(mu_);
        auto it = requests_.find(info.TransferKey);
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
                if (request->kind != want) return fromWin32(ERROR_CLOUD_FILE_INVALID_REQUEST);
                auto& ack = static_cast<Ack&>(*request);
                ack.status = info.Type == CF_OPERATION_TYPE_ACK_DELETE ? params.AckDelete.CompletionStatus
                                                                       : params.AckRename.CompletionStatus;
                finishLocked(ack);
                return S_OK;
            }
            case CF_OPERATION_TYPE_TRANSFER_DATA:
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
    if (info.Type == CF_OPERATION_TYPE_TRANSFER_DATA) return transferData(static_cast<Hydration&>(*request), params);
    return transferPlaceholders(static_cast<Listing&>(*request), params);
}

// Stores one block of downloaded bytes. A failure answer marks its range failed, and the request
// finishes once received plus failed ranges cover the file. Good bytes are written under the state
// lock, announced to waiting readers under mu_, and then added to the record, which becomes
// hydrated after fdatasync once every byte is local.
HRESULT CloudFilter::transferData(Hydration& h, const CF_OPERATION_PARAMETERS& params) {
    const auto& p = params.TransferData;
    const std::int64_t offset = p.Offset, length = p.Length;
    // Written as length > h.size - offset, so the check cannot overflow as offset + length could.
    if (offset < 0 || length <= 0 || offset > h.size || length > h.size - offset) {
        return fromWin32(ERROR_CLOUD_FILE_INVALID_REQUEST);
    }
    // The block must start on an alignment boundary and be whole units unless it ends at the
    // file's end. With an alignment of 4096 and a 10000-byte file, offset 8192 length 1808 is
    // taken and offset 4096 length 1000 is refused.
    if (offset % kTransferAlignment != 0 || (length % kTransferAlignment != 0 && offset + length != h.size)) {
        return fromWin32(ERROR_CLOUD_FILE_INVALID_REQUEST);
    }
    if (p.CompletionStatus != STATUS_SUCCESS) {
        std::lock_guard lock(mu_);
        if (h.finished) return fromWin32(h.timedOut ? ERROR_CLOUD_FILE_REQUEST_TIMEOUT : ERROR_CLOUD_FILE_INVALID_REQUEST);
        h.failed.add(offset, offset + length);
        h.failure = p.CompletionStatus;
        // A failure answer still counts as activity, so the deadline is renewed for the ranges
        // still to come.
        h.deadline = deadlineFromNow();
        RangeSet all = h.received;
        for (const auto& r : h.failed.ranges()) all.add(r.first, r.second);
        if (all.covers(0, h.size)) finishLocked(h);
        changed_.notify_all();
        return S_OK;
    }
    if (p.Buffer == nullptr) return E_INVALIDARG;
    const char* data = static_cast<const char*>(p.Buffer);
    // The bytes go in under the item's state lock, and only while the record still says the
    // content is the cloud's and not all local: a write or truncation (which records the
    // change under the same lock first) makes the rest of this transfer stale.
    bool stale = false;
    int writeError = 0;
    {
        std::lock_guard lock(stateLocks_.forInode(h.inode));
        StateRead sr = readState(h.fd);
        struct stat st {};
        // A new size (the cloud item changed and the placeholder was updated) is a content
        // change too: these bytes belong to the old one.
        if (sr.error || !sr.present || !sr.state.placeholder || sr.state.hydrated || ::fstat(h.fd, &st) != 0 ||
            st.st_size != h.size) {
            stale = true;
        } else {
            std::int64_t done = 0;
            while (done < length) {
                ssize_t n = ::pwrite(h.fd, data + done, static_cast<std::size_t>(length - done), offset + done);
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
            std::lock_guard lock(mu_);
            if (h.finished) {
                return fromWin32(h.timedOut ? ERROR_CLOUD_FILE_REQUEST_TIMEOUT : ERROR_CLOUD_FILE_INVALID_REQUEST);
            }
            if (stale) {
                h.superseded = true;
            } else {
                // The store cannot take the bytes (a full disk): the rest fails now rather than
                // leaving readers to wait for the time-out.
                h.failed.add(offset, h.size);
                h.failure = ntstatusFromWin32(win32ErrorFromErrno(writeError));
                if (recentFailures_.size() > 4096) recentFailures_.clear();
                recentFailures_[h.inode] = Clock::now();
            }
            finishLocked(h);
        }
        if (writeError != 0) {
            LogStatementA(ERR) << "cloud filter: cannot store downloaded bytes of " << h.rel << ": "
                               << std::strerror(writeError) << std::endl;
        }
        cancelTransfer(h, CF_CALLBACK_CANCEL_FLAG_IO_ABORTED);
        return stale ? fromWin32(ERROR_CLOUD_FILE_INVALID_REQUEST) : hresultFromErrno(writeError);
    }
    // Fetched bytes are the content the file already stands for: its mtime stays.
    const timespec keep[2] = {{0, UTIME_OMIT}, h.modified};
    ::futimens(h.fd, keep);
    // Readers waiting for these bytes go on at once: they read them from the store's page
    // cache. The record follows; it says "hydrated" only once the whole content is on disk,
    // and that flush of a large file must not hold up the reader of its last bytes.
    {
        std::lock_guard lock(mu_);
        h.received.add(offset, offset + length);
        h.deadline = deadlineFromNow();
        changed_.notify_all();
    }
    bool complete = false;
    {
        std::lock_guard lock(stateLocks_.forInode(h.inode));
        StateRead sr = readState(h.fd);
        // A record that has turned hydrated meanwhile, because a content change took over, is left
        // as it is.
        if (sr.present && sr.state.placeholder && !sr.state.hydrated) {
            sr.state.localRanges.add(offset, offset + length);
            if (sr.state.localRanges.covers(0, h.size)) {
                ::fdatasync(h.fd);  // the content is on disk before the record says so
                sr.state.hydrated = true;
                sr.state.localRanges.clear();
                complete = true;
            }
            writeState(h.fd, sr.state);
        }
    }
    std::lock_guard lock(mu_);
    h.deadline = deadlineFromNow();  // the flush above may have taken a while
    // Finishes once, when either the record is complete or every byte reached the store. Explicit
    // hydrations, which wait for finished, go on now.
    if (complete || h.received.covers(0, h.size)) {
        if (!h.finished) finishLocked(h);
    }
    changed_.notify_all();
    return S_OK;
}

namespace {

// A time of the basic info (100 ns units since 1601) as a Unix time.
timespec unixTimeOf(std::int64_t fileTime) {
    // Floor division keeps tv_nsec in [0, 1e9) for times before 1970. A value 1 below UnixEpoch
    // gives since -1, seconds 0 and rest -1, which is corrected to seconds -1 and rest 9999999, so
    // tv_nsec is 999999900.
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

// Makes one placeholder entry in dirFd. The item is built in lane's staging folder under a fresh
// name together with its record, then renamed into place, so it never appears without its state.
// Bad names, oversized identities, a null identity with a length, and negative sizes are refused
// before anything is made.
HRESULT CloudFilter::createPlaceholder(int dirFd, CF_PLACEHOLDER_CREATE_INFO& e, int lane, std::string* createdName,
                                       bool* createdDir) {
    // One process-wide counter numbers staging names, and the lane keeps each thread of a large
    // listing in its own folder.
    static std::atomic<std::uint64_t> stagingCounter{0};
    std::string name = e.RelativeFileName ? wideToUtf8(e.RelativeFileName) : std::string();
    if (!validComponent(name)) return fromWin32(ERROR_INVALID_NAME);
    if (e.FileIdentityLength > CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH ||
        (e.FileIdentityLength > 0 && e.FileIdentity == nullptr) || e.FsMetadata.FileSize < 0) {
        return E_INVALIDARG;
    }
    const bool isDir = e.FsMetadata.BasicInfo.FileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    PlaceholderState s;
    s.placeholder = true;
    s.inSync = e.Flags & CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    s.populationEnabled = isDir && !(e.Flags & CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION);
    // An empty file has nothing to download, so it is hydrated from the start. A larger one is
    // sized by ftruncate without bytes.
    s.hydrated = !isDir && e.FsMetadata.FileSize == 0;
    s.identity.assign(static_cast<const char*>(e.FileIdentity), e.FileIdentityLength);
    const std::string temp =
        stagingPath_ + "/" + std::to_string(lane) + "/n" + std::to_string(stagingCounter.fetch_add(1));
    // The last-write time as given (the others are not kept). A time the store refuses leaves
    // the time of creation: the item is made all the same.
    const bool setTime = e.FsMetadata.BasicInfo.LastWriteTime != 0;
    const timespec times[2] = {{0, UTIME_OMIT}, unixTimeOf(e.FsMetadata.BasicInfo.LastWriteTime)};
    int err = 0;
    if (isDir) {
        err = ::mkdir(temp.c_str(), 0755) == 0 ? writeStateAt(temp, s) : errno;
        if (err == 0 && setTime) ::utimensat(AT_FDCWD, temp.c_str(), times, 0);
    } else {
        const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            err = errno;
        } else {
            err = ::ftruncate(fd, e.FsMetadata.FileSize) == 0 ? writeState(fd, s) : errno;
            if (err == 0 && setTime) ::futimens(fd, times);
            ::close(fd);
        }
    }
    // The entry appears under its name only complete, with its state (never as an ordinary
    // empty item); a name that is taken stays as it is.
    if (err == 0 && ::renameat2(AT_FDCWD, temp.c_str(), dirFd, name.c_str(), RENAME_NOREPLACE) != 0) err = errno;
    if (err != 0) {
        // On any failure the staging item is removed, and a taken name becomes
        // ERROR_ALREADY_EXISTS.
        if (isDir) ::rmdir(temp.c_str()); else ::unlink(temp.c_str());
        return err == EEXIST ? fromWin32(ERROR_ALREADY_EXISTS) : hresultFromErrno(err);
    }
    *createdName = std::move(name);
    *createdDir = isDir;
    return S_OK;
}

// Applies the provider's listing to the directory. A failure status or a missing array finishes
// the listing with that status. Otherwise each entry gets its own Result, and EntriesProcessed
// counts those made. The listing finishes with success even when some entries failed, and the
// directory's kernel cache is dropped at the end.
HRESULT CloudFilter::transferPlaceholders(Listing& l, CF_OPERATION_PARAMETERS& params) {
    auto& p = params.TransferPlaceholders;
    auto finish = [&](NTSTATUS status) {
        std::lock_guard lock(mu_);
        l.status = status;
        finishLocked(l);
    };
    if (p.CompletionStatus != STATUS_SUCCESS) {
        finish(p.CompletionStatus);
        return S_OK;
    }
    if (p.PlaceholderCount > 0 && p.PlaceholderArray == nullptr) {
        finish(STATUS_INVALID_PARAMETER);
        return E_INVALIDARG;
    }
    // A large listing is made by two threads, each with a staging folder of its own: making
    // entries is mostly the kernel's work, and two of them run side by side.
    const std::uint32_t count = p.PlaceholderCount;
    struct Lane {
        std::vector<std::string> folders;
        std::uint32_t made = 0;
    };
    Lane lanes[2];
    // No exception leaves an entry: any one becomes E_OUTOFMEMORY for that entry alone, so nothing
    // escapes the helper thread.
    auto makeRange = [&](std::uint32_t from, std::uint32_t to, int lane) noexcept {
        for (std::uint32_t i = from; i < to; ++i) {
            CF_PLACEHOLDER_CREATE_INFO& e = p.PlaceholderArray[i];
            try {
                std::string name;
                bool isDir = false;
                e.Result = createPlaceholder(l.dirFd, e, lane, &name, &isDir);
                if (e.Result != S_OK) continue;
                ++lanes[lane].made;
                if (isDir) lanes[lane].folders.push_back(joinRel(l.rel, name));
            } catch (...) {
                e.Result = E_OUTOFMEMORY;
            }
        }
    };
    std::uint32_t split = count;
    std::thread helper;
    // From kParallelPlaceholders entries up, the second half goes to a helper on lane 1. When that
    // applies to 1001 entries, this thread makes 0 to 499 and the helper makes 500 to 1000.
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
    const std::uint32_t processed = lanes[0].made + lanes[1].made;
    // Each lane's list is touched only by its own thread, so the lists are merged after the join.
    std::vector<std::string> createdFolders = std::move(lanes[0].folders);
    createdFolders.insert(createdFolders.end(), lanes[1].folders.begin(), lanes[1].folders.end());
    p.EntriesProcessed = processed;
    if (p.Flags & CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_DISABLE_ON_DEMAND_POPULATION) {
        std::lock_guard lock(stateLocks_.forInode(l.inode));
        StateRead sr = readState(l.dirFd);
        if (sr.present && sr.state.placeholder) {
            sr.state.populationEnabled = false;
            writeState(l.dirFd, sr.state);
        }
    }
    // The watcher learns of the new folders before the listing is answered, so nothing a
    // program puts into them afterwards goes unseen.
    for (const auto& rel : createdFolders) notifyFolderCreated(std::filesystem::path(mountPrefix_ + rel));
    finish(STATUS_SUCCESS);
    invalidate(l.rel);
    return S_OK;
}

// Records the provider's progress for a running download and renews its deadline, so steady
// progress keeps it from timing out. The status is kTransferringStatus while completed is below
// total and 0 once completed reaches total. Only a live FetchData key with non-negative numbers is
// accepted.
HRESULT CloudFilter::reportProgress(CF_TRANSFER_KEY transferKey, std::int64_t total, std::int64_t completed) {
    std::lock_guard lock(mu_);
    auto it = requests_.find(transferKey);
    if (it == requests_.end() || it->second->kind != RequestKind::FetchData || total < 0 || completed < 0) {
        return fromWin32(ERROR_CLOUD_FILE_INVALID_REQUEST);
    }
    auto& h = static_cast<Hydration&>(*it->second);
    h.deadline = deadlineFromNow();
    auto& t = transferProperties_[h.inode];
    t.completed = static_cast<std::uint64_t>(completed);
    t.total = static_cast<std::uint64_t>(total);
    t.status = completed < total ? kTransferringStatus : 0;
    return S_OK;
}

// Keyed by the item's inode, found by lstat of the backing path, so the entry stays with the item
// when it is renamed.
HRESULT CloudFilter::setTransferProperties(const std::string& rel, std::uint64_t completed, std::uint64_t total,
                                           std::uint32_t status) {
    struct stat st {};
    if (::lstat(backing(rel).c_str(), &st) != 0) return hresultFromErrno(errno);
    std::lock_guard lock(mu_);
    transferProperties_[st.st_ino] = {completed, total, status};
    return S_OK;
}

// ---------------------------------------------------------------------------------------
// Placeholder operations on handles

int CloudFilter::checkHandle(const FileHandle& handle, const std::string& rel, struct stat* st) const {
    // Returns 0 and fills st when the handle refers to the item at rel. It returns EBADF for a bad
    // handle, lstat's errno when rel is missing, and ENOENT when they differ, which callers turn
    // into ERROR_NOT_A_CLOUD_FILE.
    struct stat hs {};
    if (!handle.valid() || ::fstat(handle.fd(), &hs) != 0) return EBADF;
    if (::lstat(backing(rel).c_str(), st) != 0) return errno;
    // The handle must name this very item (not a link's target elsewhere).
    return hs.st_ino == st->st_ino ? 0 : ENOENT;
}

// Turns an ordinary file or directory into a placeholder, keeping the fields of an existing
// non-placeholder record, and refuses an item that is already a placeholder. A converted file
// counts as fully hydrated. A directory has population only when the flag asks, and
// CF_CONVERT_FLAG_DEHYDRATE drops the file's bytes after the record is written.
HRESULT CloudFilter::convert(const FileHandle& handle, const std::string& rel, const void* identity,
                             std::uint32_t identityLength, CF_CONVERT_FLAGS flags) {
    struct stat st {};
    if (int e = checkHandle(handle, rel, &st)) return e == ENOENT ? fromWin32(ERROR_NOT_A_CLOUD_FILE) : hresultFromErrno(e);
    if (identityLength > CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH || (identityLength > 0 && identity == nullptr)) {
        return E_INVALIDARG;
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return fromWin32(ERROR_CLOUD_FILE_INVALID_REQUEST);
    const std::string path = backing(rel);
    bool dehydrateAfter = false;
    {
        std::lock_guard lock(stateLocks_.forInode(st.st_ino));
        StateRead sr = readStateAt(path);
        if (sr.error) return hresultFromErrno(sr.error);
        if (sr.present && sr.state.placeholder) return fromWin32(ERROR_CLOUD_FILE_INVALID_REQUEST);
        PlaceholderState s = sr.present ? sr.state : PlaceholderState{};
        s.placeholder = true;
        s.identity.assign(static_cast<const char*>(identity), identityLength);
        s.inSync = flags & CF_CONVERT_FLAG_MARK_IN_SYNC;
        if (S_ISDIR(st.st_mode)) {
            s.populationEnabled = flags & CF_CONVERT_FLAG_ENABLE_ON_DEMAND_POPULATION;
        } else {
            s.hydrated = true;
            dehydrateAfter = flags & CF_CONVERT_FLAG_DEHYDRATE;
        }
        if (int err = writeStateAt(path, s)) return hresultFromErrno(err);
    }
    invalidate(rel);
    if (dehydrateAfter) return dehydrate(handle, rel);
    return S_OK;
}

// Changes a placeholder's identity, in-sync flag and folder population according to flags. When
// both are given, CLEAR_IN_SYNC beats MARK_IN_SYNC and REMOVE_FILE_IDENTITY beats a new identity,
// because they are applied later.
HRESULT CloudFilter::update(const FileHandle& handle, const std::string& rel, const CF_FS_METADATA* metadata,
                            const void* identity, std::uint32_t identityLength, CF_UPDATE_FLAGS flags) {
    struct stat st {};
    if (int e = checkHandle(handle, rel, &st)) return e == ENOENT ? fromWin32(ERROR_NOT_A_CLOUD_FILE) : hresultFromErrno(e);
    if (identityLength > CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH || (identityLength > 0 && identity == nullptr)) {
        return E_INVALIDARG;
    }
    const std::string path = backing(rel);
    const bool isDir = S_ISDIR(st.st_mode);
    {
        std::lock_guard lock(stateLocks_.forInode(st.st_ino));
        StateRead sr = readStateAt(path);
        if (sr.error) return hresultFromErrno(sr.error);
        if (!sr.present || !sr.state.placeholder) return fromWin32(ERROR_NOT_A_CLOUD_FILE);
        PlaceholderState s = sr.state;
        if ((flags & CF_UPDATE_FLAG_VERIFY_IN_SYNC) && !s.inSync) return fromWin32(ERROR_CLOUD_FILE_NOT_IN_SYNC);
        if (identity != nullptr) s.identity.assign(static_cast<const char*>(identity), identityLength);
        if (flags & CF_UPDATE_FLAG_REMOVE_FILE_IDENTITY) s.identity.clear();
        if (flags & CF_UPDATE_FLAG_MARK_IN_SYNC) s.inSync = true;
        if (flags & CF_UPDATE_FLAG_CLEAR_IN_SYNC) s.inSync = false;
        if (isDir && (flags & CF_UPDATE_FLAG_ENABLE_ON_DEMAND_POPULATION)) s.populationEnabled = true;
        if (isDir && (flags & CF_UPDATE_FLAG_DISABLE_ON_DEMAND_POPULATION)) s.populationEnabled = false;
        // The size changes only for a file with no local bytes at all, so no downloaded content is
        // cut or padded.
        if (metadata != nullptr && !isDir && !s.hydrated && s.localRanges.empty() && metadata->FileSize >= 0 &&
            metadata->FileSize != st.st_size) {
            // Truncating under the state lock means transferData's size check sees the new size
            // and treats bytes of the old one as stale.
            if (::truncate(path.c_str(), metadata->FileSize) != 0) return hresultFromErrno(errno);
        }
        if (int err = writeStateAt(path, s)) return hresultFromErrno(err);
    }
    invalidate(rel);
    if (!isDir && (flags & CF_UPDATE_FLAG_DEHYDRATE)) return dehydrate(handle, rel);
    return S_OK;
}

// Fills a CF_PLACEHOLDER_BASIC_INFO followed by the identity bytes. A buffer shorter than the
// fixed part gets ERROR_INSUFFICIENT_BUFFER. One that holds the fixed part but not the identity
// gets that part, returned set to its size, and ERROR_MORE_DATA. A 10-byte identity needs length
// of at least the fixed size + 10.
HRESULT CloudFilter::getInfo(const FileHandle& handle, const std::string& rel, void* buffer, std::uint32_t length,
                             std::uint32_t* returned) {
    if (returned) *returned = 0;
    struct stat st {};
    if (int e = checkHandle(handle, rel, &st)) return e == ENOENT ? fromWin32(ERROR_NOT_A_CLOUD_FILE) : hresultFromErrno(e);
    StateRead sr = readStateAt(backing(rel));
    if (sr.error) return hresultFromErrno(sr.error);
    if (!sr.present || !sr.state.placeholder) return fromWin32(ERROR_NOT_A_CLOUD_FILE);
    if (buffer == nullptr || length < CF_PLACEHOLDER_BASIC_INFO_FIXED_SIZE) return fromWin32(ERROR_INSUFFICIENT_BUFFER);
    struct stat rootSt {};
    ::lstat(treePath_.c_str(), &rootSt);
    CF_PLACEHOLDER_BASIC_INFO fixed{};
    fixed.PinState = sr.state.pin == PinState::Pinned     ? CF_PIN_STATE_PINNED
                     : sr.state.pin == PinState::Unpinned ? CF_PIN_STATE_UNPINNED
                                                          : CF_PIN_STATE_UNSPECIFIED;
    fixed.InSyncState = sr.state.inSync ? CF_IN_SYNC_STATE_IN_SYNC : CF_IN_SYNC_STATE_NOT_IN_SYNC;
    fixed.FileId = static_cast<std::int64_t>(st.st_ino);
    fixed.SyncRootFileId = static_cast<std::int64_t>(rootSt.st_ino);
    fixed.FileIdentityLength = static_cast<std::uint32_t>(sr.state.identity.size());
    std::memcpy(buffer, &fixed, CF_PLACEHOLDER_BASIC_INFO_FIXED_SIZE);
    // length is at least the fixed size here, so the subtraction cannot wrap.
    if (length - CF_PLACEHOLDER_BASIC_INFO_FIXED_SIZE < sr.state.identity.size()) {
        if (returned) *returned = CF_PLACEHOLDER_BASIC_INFO_FIXED_SIZE;
        return fromWin32(ERROR_MORE_DATA);
    }
    std::memcpy(static_cast<char*>(buffer) + CF_PLACEHOLDER_BASIC_INFO_FIXED_SIZE, sr.state.identity.data(),
                sr.state.identity.size());
    if (returned) *returned = CF_PLACEHOLDER_BASIC_INFO_FIXED_SIZE + fixed.FileIdentityLength;
    return S_OK;
}

// Explicit hydration for this process. ensureLocal runs with explicitHydration set, so neither the
// own-process shortcut nor the retry window applies. With wait false the result is
// ERROR_IO_PENDING once a fetch is running, and S_OK when nothing was needed.
HRESULT CloudFilter::hydrate(const FileHandle& handle, const std::string& rel, std::int64_t offset, std::int64_t length,
                             bool wait) {
    struct stat st {};
    if (int e = checkHandle(handle, rel, &st)) return e == ENOENT ? fromWin32(ERROR_NOT_A_CLOUD_FILE) : hresultFromErrno(e);
    if (offset < 0 || length < 0) return E_INVALIDARG;
    if (S_ISDIR(st.st_mode)) return S_OK;
    UniqueFd fd(::open(backing(rel).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return hresultFromErrno(errno);
    Requester who;
    who.pid = getpid();
    who.self = true;
    // Capped at the largest int64 so offset + length cannot overflow. ensureLocal then clips it to
    // the file size.
    std::int64_t end = length > std::numeric_limits<std::int64_t>::max() - offset ? std::numeric_limits<std::int64_t>::max()
                                                                                  : offset + length;
    NTSTATUS failure = 0;
    bool timedOut = false;
    bool started = false;
    int r = ensureLocal(rel, fd.get(), offset, end, who, true, &failure, &timedOut, wait ? nullptr : &started);
    if (r == 0) return started ? fromWin32(ERROR_IO_PENDING) : S_OK;
    if (timedOut) return fromWin32(ERROR_CLOUD_FILE_REQUEST_TIMEOUT);
    if (failure != 0) return static_cast<HRESULT>(static_cast<std::uint32_t>(failure) | 0x10000000u);
    return hresultFromErrno(-r);
}

// Removes a file's bytes while keeping its size. It punches a hole over the whole file, or when
// that fails truncates to zero and back. A zero-length file stays hydrated, since there is nothing
// to fetch.
int CloudFilter::dropContent(const std::string& rel, const struct stat& st) {
    UniqueFd fd(::open(backing(rel).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return errno;
    StateRead sr = readState(fd.get());
    if (sr.error) return sr.error;
    sr.state.hydrated = st.st_size == 0;
    sr.state.localRanges.clear();
    // The record says "dehydrated" before the bytes go: a crash in between leaves stale
    // bytes that are never shown, not a hydrated file full of holes.
    if (int err = writeState(fd.get(), sr.state)) return err;
    if (st.st_size > 0 &&
        ::fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, st.st_size) != 0) {
        if (::ftruncate(fd.get(), 0) != 0 || ::ftruncate(fd.get(), st.st_size) != 0) return errno;
    }
    // The file stands for the same content as before: its mtime stays.
    const timespec keep[2] = {{0, UTIME_OMIT}, st.st_mtim};
    ::futimens(fd.get(), keep);
    return 0;
}

// Only an in-sync placeholder file with a cloud identity and no indexed hydration may drop its
// content. The provider is notified before and after. The record is checked again under the state
// lock right before the bytes go, because the lock is released between the two checks.
HRESULT CloudFilter::dehydrate(const FileHandle& handle, const std::string& rel) {
    struct stat st {};
    if (int e = checkHandle(handle, rel, &st)) return e == ENOENT ? fromWin32(ERROR_NOT_A_CLOUD_FILE) : hresultFromErrno(e);
    if (!S_ISREG(st.st_mode)) return fromWin32(ERROR_CLOUD_FILE_INVALID_REQUEST);
    settleHydration(st.st_ino);  // a hydration that only has its record left to write is done
    PlaceholderState state;
    {
        std::lock_guard lock(stateLocks_.forInode(st.st_ino));
        StateRead sr = readStateAt(backing(rel));
        if (sr.error) return hresultFromErrno(sr.error);
        if (!sr.present || !sr.state.placeholder) return fromWin32(ERROR_NOT_A_CLOUD_FILE);
        if (!sr.state.inSync) return fromWin32(ERROR_CLOUD_FILE_NOT_IN_SYNC);
        if (!sr.state.hasCloudIdentity()) return fromWin32(ERROR_CLOUD_FILE_INVALID_REQUEST);
        {
            std::lock_guard requestsLock(mu_);
            // mu_ is taken inside the state lock here. Any hydration still indexed for the inode
            // blocks dehydration.
            if (hydrations_.count(st.st_ino)) return fromWin32(ERROR_CLOUD_FILE_INVALID_REQUEST);
        }
        state = sr.state;
    }
    Requester who;
    who.pid = getpid();
    who.self = true;
    CF_CALLBACK_PARAMETERS params;
    raise(CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE, rel, &state, st.st_size, 0, who, params);
    int err = 0;
    {
        std::lock_guard lock(stateLocks_.forInode(st.st_ino));
        StateRead sr = readStateAt(backing(rel));
        // Checked again under the lock: a write may have changed the file meanwhile.
        if (sr.error || !sr.present || !sr.state.placeholder || !sr.state.inSync) {
            return fromWin32(ERROR_CLOUD_FILE_NOT_IN_SYNC);
        }
        err = dropContent(rel, st);
    }
    if (err) return hresultFromErrno(err);
    invalidate(rel);
    raise(CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE_COMPLETION, rel, &state, st.st_size, 0, who, params);
    return S_OK;
}

// ---------------------------------------------------------------------------------------
// Kernel cache invalidation (on its own thread: never from inside a request handler)

void CloudFilter::invalidate(const std::string& rel) {
    // Only queues the path, and invalidatorLoop calls into the kernel. Once stop has begun,
    // nothing more is queued.
    std::lock_guard lock(invalidateMu_);
    if (invalidatorStop_) return;
    invalidations_.push_back(rel);
    invalidateWake_.notify_one();
}

// Drops the item and its parent's listing from the kernel's cache. The root has no parent to drop.
void CloudFilter::forgetCached(const std::string& rel) {
    invalidate(rel);
    if (rel != "/") invalidate(filter_detail::parentOf(rel));
}

// Takes one path at a time and calls fuse_invalidate_path with invalidateMu_ released, so
// invalidate never waits on the kernel. Stop wins over the queue: paths still queued are dropped.
void CloudFilter::invalidatorLoop() {
    std::unique_lock lock(invalidateMu_);
    for (;;) {
        invalidateWake_.wait(lock, [this] { return invalidatorStop_ || !invalidations_.empty(); });
        if (invalidatorStop_) return;
        std::string rel = std::move(invalidations_.front());
        invalidations_.pop_front();
        lock.unlock();
        fuse_invalidate_path(fuse_, rel.c_str());
        lock.lock();
    }
}

// ---------------------------------------------------------------------------------------
// Mounting

namespace {

// Removes a mount whose server is gone ("Transport endpoint is not connected").
void removeStaleMount(const std::filesystem::path& path) {
    // A lazy unmount is tried directly first. When that fails, fusermount3 -u -z is run from PATH
    // with the filtered environment and awaited. Neither result is reported, and start's second
    // statfs shows whether the mount is gone.
    if (::umount2(path.c_str(), MNT_DETACH) == 0) return;
    const char* argv[] = {"fusermount3", "-u", "-z", path.c_str(), nullptr};
    pid_t pid = 0;
    std::vector<char*> env = childEnvironment();
    if (posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char**>(argv), env.data()) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

}  // namespace

// Each entry moves with RENAME_NOREPLACE, so a store item of the same name is kept and the failure
// is logged. A folder that cannot be listed yields no entries, through ec.
void CloudFilter::adoptHiddenItems() {
    // Items put into the sync root folder while the filter was not mounted would be hidden
    // under the mount; they move into the store as ordinary items instead.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(mountPath_, ec)) {
        std::filesystem::path target = std::filesystem::path(treePath_) / entry.path().filename();
        if (::renameat2(AT_FDCWD, entry.path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
            LogStatementA(ERR) << "cloud filter: cannot move " << entry.path().string()
                                         << " into the store: " << std::strerror(errno) << std::endl;
        }
    }
}

// The order matters. The store folders are made and staging is cleared, the exclusive lock refuses
// a second filter on the same store, and the root record proves that extended attributes work.
// Then a stale mount is cleared, a live FUSE mount of another process is refused, and hidden items
// move into the store before the mount covers them. Only after that is FUSE mounted and the two
// threads started.
HRESULT CloudFilter::start() {
    std::error_code ec;
    std::filesystem::create_directories(treePath_, ec);
    if (ec) return hresultFromErrno(ec.value());
    // Staging is emptied on every start, so leftovers of an interrupted creation never reach the
    // tree.
    std::filesystem::remove_all(stagingPath_, ec);
    for (const char* lane : {"/0", "/1", "/downloads"}) std::filesystem::create_directories(stagingPath_ + lane, ec);
    if (ec) return hresultFromErrno(ec.value());
    ::chmod(storePath_.c_str(), 0700);

    storeLockFd_ = ::open((storePath_ / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (storeLockFd_ < 0) return hresultFromErrno(errno);
    // The lock is held through storeLockFd_ until stop closes it.
    if (::flock(storeLockFd_, LOCK_EX | LOCK_NB) != 0) return hresultFromWin32(ERROR_CLOUD_FILE_ALREADY_CONNECTED);

    // The store must keep extended attributes, or no placeholder state could survive.
    StateRead root = readStateAt(treePath_);
    if (root.error) return hresultFromErrno(root.error);
    if (!root.present || !root.state.placeholder) {
        PlaceholderState s = root.present ? root.state : PlaceholderState{};
        s.placeholder = true;
        s.populationEnabled = true;
        if (int err = writeStateAt(treePath_, s)) {
            return hresultFromErrno(err == ENOTSUP ? EOPNOTSUPP : err);
        }
    }

    // statfs always reaches a FUSE server (stat may be answered from the kernel's cache), so
    // it tells a mount whose server is gone from a live one.
    struct statfs fsInfo {};
    if (::statfs(mountPath_.c_str(), &fsInfo) != 0) {
        if (errno != ENOTCONN) return hresultFromErrno(errno);
        removeStaleMount(mountPath_);
        if (::statfs(mountPath_.c_str(), &fsInfo) != 0) return hresultFromErrno(errno);
    }
    struct stat st {}, parentSt {};
    if (::stat(mountPath_.c_str(), &st) != 0) return hresultFromErrno(errno);
    if (!S_ISDIR(st.st_mode)) return hresultFromWin32(ERROR_DIRECTORY);
    // A FUSE mount on a different device from its parent is live, since statfs above reached its
    // server.
    if (fsInfo.f_type == kFuseSuperMagic && ::stat(mountPath_.parent_path().c_str(), &parentSt) == 0 &&
        parentSt.st_dev != st.st_dev) {
        return hresultFromWin32(ERROR_CLOUD_FILE_ALREADY_CONNECTED);  // a live filter of another process
    }
    adoptHiddenItems();

    const fuse_operations& ops = operations();
    const char* argv[] = {"skyfold", "-o", "fsname=skyfold,subtype=skyfold,default_permissions", nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    fuse_ = fuse_new(&args, &ops, sizeof ops, this);
    fuse_opt_free_args(&args);
    if (fuse_ == nullptr) return E_FAIL;
    if (fuse_mount(fuse_, mountPath_.c_str()) != 0) {
        fuse_destroy(fuse_);
        fuse_ = nullptr;
        return hresultFromWin32(ERROR_ACCESS_DENIED);
    }
    mounted_ = true;
    invalidator_ = std::thread([this] { invalidatorLoop(); });
    loop_ = std::thread([this] {
        fuse_loop_config* config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(config, 64);
        fuse_loop_cfg_set_idle_threads(config, 8);
        fuse_loop_mt(fuse_, config);
        fuse_loop_cfg_destroy(config);
    });
    mountRootFd_ = ::open(mountPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return S_OK;
}

// After one complete stop, a repeated call returns early. Every request is marked finished, and
// waiters return -EIO through stopping_. Running downloads are cancelled, then the invalidator,
// the FUSE loop, the callback pool and the FUSE handle end in that order, and the store lock is
// released last.
void CloudFilter::stop() {
    changes_->end();
    std::vector<std::shared_ptr<Hydration>> running;
    {
        std::lock_guard lock(mu_);
        if (stopping_ && !mounted_ && fuse_ == nullptr) return;
        stopping_ = true;
        for (auto& [inode, h] : hydrations_) running.push_back(h);
        // Marked finished without finishLocked, because the indexes are cleared wholesale below
        // and one notify_all wakes every waiter.
        for (auto& [key, request] : requests_) request->finished = true;
        requests_.clear();
        hydrations_.clear();
        listings_.clear();
        changed_.notify_all();
    }
    // The provider stops the downloads nobody waits for now; the callbacks that run them end
    // before the workers are joined below.
    for (const auto& h : running) cancelTransfer(*h, CF_CALLBACK_CANCEL_FLAG_IO_ABORTED);
    {
        std::lock_guard lock(invalidateMu_);
        invalidatorStop_ = true;
        invalidateWake_.notify_all();
    }
    if (invalidator_.joinable()) invalidator_.join();
    if (mounted_) {
        fuse_exit(fuse_);
        fuse_unmount(fuse_);  // detaches at once, even while programs hold files open
        mounted_ = false;
    }
    if (mountRootFd_ >= 0) {
        // While programs still hold files open the session lives on and its workers sit in
        // their reads; one more request lets a worker see the exit and end the loop.
        int wake = ::openat(mountRootFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (wake >= 0) ::close(wake);
        ::close(mountRootFd_);
        mountRootFd_ = -1;
    }
    if (loop_.joinable()) loop_.join();
    pool_.stop();
    if (fuse_ != nullptr) {
        fuse_destroy(fuse_);
        fuse_ = nullptr;
    }
    if (storeLockFd_ >= 0) {
        ::close(storeLockFd_);
        storeLockFd_ = -1;
    }
}

}  // namespace skyfold
