// One connected sync root: the FUSE file system mounted on the sync root folder, its
// backing store, and the requests that wait for the provider. Internal to the library;
// cloud_files.cpp owns the CloudFilter objects and routes the Cf... calls here.
//
// One class, its sources by concern: cloud_filter.cpp (paths, raising callbacks, the request
// table, the provider's answers, kernel cache invalidation), filter_store.cpp (records through
// handles), filter_population.cpp (listings), filter_hydration.cpp (ranges, transfers, waits),
// filter_namespace.cpp (unlink, rmdir, rename and the provider's questions),
// filter_attributes.cpp (user.cloud.* and the pin rules), filter_self_requests.cpp,
// filter_lifecycle.cpp (start, stop); fuse_handlers.cpp turns each FUSE request into one
// call of these.
//
// Threads: FUSE worker threads (libfuse's multithreaded loop) serve programs' requests;
// callbacks run on the CallbackPool; Cf... calls arrive on any thread; one thread sends
// kernel cache invalidations. Lock order: mu_ before a StateLocks mutex; neither is held
// while a callback runs, while waiting on the kernel, or while calling the listener.
// Errors: FUSE-side functions return 0 or -errno, provider-side ones an HRESULT.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "filter/callback_pool.h"
#include "filter/change_feed.h"
#include "filter/cloud_files.h"
#include "filter/placeholder_state.h"
#include "filter/disk_item_store.h"
#include "filter/store_env.h"
#include "platform/thread_annotations.h"
#include "platform/unique_fd.h"

struct fuse;
struct fuse_operations;

namespace skyfold {

class CloudFilter;
// The connected filter whose mount holds `path` (made absolute and normal), and the item's
// path below the mount; nullptr when none does (cloud_files.cpp).
std::shared_ptr<CloudFilter> filterForPath(const std::filesystem::path& path, std::string* rel);
// The backing-store path of `path` when it lies below a connected sync root (cloud_files.cpp).
std::optional<std::string> storePathOf(const std::filesystem::path& path);
// After this process changed the item at storePathOf(path) itself: the kernel drops what it
// cached of the item and of its folder (own_access.cpp).
void syncRootItemChangedInStore(const std::filesystem::path& path);
// Notes a request of this process's thread `tid` (cloud_files.cpp): counted, and fatal in
// builds without NDEBUG, when that thread holds an OwnMountRequestGuard.
void noteOwnRequest(pid_t tid);

class CloudFilter {
public:
    using Clock = std::chrono::steady_clock;

    CloudFilter(CF_CONNECTION_KEY key, std::filesystem::path mountPath, std::filesystem::path storePath,
                const CF_CALLBACK_REGISTRATION* table, const void* context, CF_CONNECT_FLAGS flags);
    ~CloudFilter();
    CloudFilter(const CloudFilter&) = delete;
    CloudFilter& operator=(const CloudFilter&) = delete;

    // Prepares the store and mounts; S_OK or the failure.
    HRESULT start();
    // Unmounts, fails every waiting request, joins all threads. Idempotent.
    void stop() EXCLUDES(mu_);

    CF_CONNECTION_KEY key() const { return key_; }
    const std::filesystem::path& mountPath() const { return mountPath_; }
    // The path below the mount ("/" for the root, "/a/b" below it), or "" when `path` is not
    // below this mount.
    std::string relativePath(const std::filesystem::path& path) const;

    // The item's path in the backing store.
    std::string storePath(const std::string& rel) const { return backing(rel); }
    // The item at `rel` was changed in the store behind the filter's back: the kernel's
    // cache of it and of its folder is dropped (on the invalidation thread).
    void forgetCached(const std::string& rel);
    // Where the provider stages downloads: beside the store, emptied at each start.
    std::string downloadsPath() const { return stagingPath_ + "/downloads"; }
    // What programs change through the mount, for the sync engine; ended by stop().
    SyncRootChangeFeed& changes() { return *changes_; }
    std::shared_ptr<SyncRootChangeFeed> changeFeed() const { return changes_; }

    // The operations that change the store go through `env` from now on (nullptr: the real
    // ones); see store_env.h.
    void setStoreEnv(StoreEnv* env) { store_.setEnv(env); }
    // The store of the sync root's items (item_store.h).
    ItemStore& store() { return store_; }
    // The item `rel` leads to once links in its folder are followed: "/a/b" below the mount,
    // or an absolute path elsewhere (a link out of the sync root). ELOOP after 40 links.
    int resolveLinks(const std::string& rel, std::string* resolved, bool* outside);

    // Provider side (cloud_files.cpp validates the arguments' shape).
    HRESULT execute(const CF_OPERATION_INFO& info, CF_OPERATION_PARAMETERS& params) EXCLUDES(mu_);
    HRESULT convert(const FileHandle& handle, const std::string& rel, const void* identity, std::uint32_t identityLength,
                    CF_CONVERT_FLAGS flags) EXCLUDES(mu_);
    HRESULT update(const FileHandle& handle, const std::string& rel, const CF_FS_METADATA* metadata, const void* identity,
                   std::uint32_t identityLength, CF_UPDATE_FLAGS flags) EXCLUDES(mu_);
    HRESULT getInfo(const FileHandle& handle, const std::string& rel, void* buffer, std::uint32_t length,
                    std::uint32_t* returned);
    // `wait` false: starts the transfer and returns ERROR_IO_PENDING while it runs.
    HRESULT hydrate(const FileHandle& handle, const std::string& rel, std::int64_t offset, std::int64_t length,
                    bool wait = true) EXCLUDES(mu_);
    HRESULT dehydrate(const FileHandle& handle, const std::string& rel) EXCLUDES(mu_);
    HRESULT reportProgress(CF_TRANSFER_KEY transferKey, std::int64_t total, std::int64_t completed) EXCLUDES(mu_);
    HRESULT setTransferProperties(const std::string& rel, std::uint64_t completed, std::uint64_t total,
                                  std::uint32_t status) EXCLUDES(mu_);

    // FUSE handlers (fuse_handlers.cpp); each returns 0 or -errno.
    struct Ops;
    friend struct Ops;
    static const struct fuse_operations& operations();

private:
    enum class RequestKind { FetchData, FetchPlaceholders, Delete, Rename };
    struct Request {
        RequestKind kind;
        CF_TRANSFER_KEY key = 0;
        Clock::time_point deadline;
        bool finished = false;  // answered, failed, timed out or the filter stopped
        bool timedOut = false;
    };
    struct Hydration : Request {
        ino_t inode = 0;
        UniqueFd fd;  // read-write descriptor of the backing file
        std::int64_t size = 0;
        timespec modified{};  // the file's mtime when asked for: fetched bytes keep it
        RangeSet received;  // local bytes (stored ones included)
        RangeSet failed;
        NTSTATUS failure = 0;
        // The file's content changed while the transfer ran (a write or truncation made it
        // whole): the rest of the transfer was dropped and readers read the file as it is.
        bool superseded = false;
        std::string rel;
    };
    struct Listing : Request {
        ino_t inode = 0;
        UniqueFd dirFd;  // the folder being populated
        std::string rel;
        NTSTATUS status = 0;
    };
    struct Ack : Request {
        NTSTATUS status = 0;
    };
    struct Requester {
        pid_t pid = 0;  // as the kernel reports it (a thread id)
        bool self = false;
    };
    // How an open may use the kernel's page cache (openItem).
    struct OpenedItem {
        bool placeholder = false;  // the record makes it a placeholder: closeItem is due
        bool keepCache = false;    // all content is local: the page cache stays between opens
        bool directIo = false;     // this process reads bytes not fetched yet: no page cache
    };
    struct TransferProperties {
        std::uint64_t completed = 0, total = 0;
        std::uint32_t status = 0;
    };

    // ---- core (cloud_filter.cpp): paths, raising callbacks, the request table ----
    std::string backing(const std::string& rel) const { return treePath_ + (rel == "/" ? std::string() : rel); }
    std::wstring fullPath(const std::string& rel) const;
    StoreEnv& env() const { return store_.env(); }
    CF_CALLBACK callbackFor(CF_CALLBACK_TYPE type) const { return type < CF_CALLBACK_TYPE_COUNT ? table_[type] : nullptr; }

    // Raises `type` for the item `rel` on a worker; `fill` completes the parameters.
    struct Raise;
    void raise(CF_CALLBACK_TYPE type, const std::string& rel, const PlaceholderState* state, std::int64_t fileSize,
               CF_TRANSFER_KEY transferKey, const Requester& caller, CF_CALLBACK_PARAMETERS params,
               std::wstring extraPath = {});
    CF_TRANSFER_KEY newTransferKey();
    Clock::time_point deadlineFromNow() const;
    // Both with mu_ held: the request leaves the tables and its waiters wake.
    void finishLocked(Request& r) REQUIRES(mu_);
    void expireLocked(Request& r) REQUIRES(mu_);

    // ---- self-requests (filter_self_requests.cpp) ----
    // Who sent the FUSE request being served; a thread of this process is "self".
    static Requester requester();
    // This process as the requester (its own operations through the Cf... calls).
    static Requester selfRequester();

    // ---- population (filter_population.cpp) ----
    // Waits (as a program's request) until the folder is populated: 0 or -EIO.
    int ensurePopulated(const std::string& rel, const Requester& caller) EXCLUDES(mu_);
    // One entry of a listing, given its name only complete with its state (a file made unnamed
    // in the folder and linked in, or an entry made in the staging folder of listing worker
    // `worker` (0 or 1) and renamed in): S_OK with the name and kind, or the entry's result.
    HRESULT createPlaceholder(int dirFd, CF_PLACEHOLDER_CREATE_INFO& e, int worker, std::string* createdName,
                              bool* createdDir);
    HRESULT transferPlaceholders(Listing& listing, CF_OPERATION_PARAMETERS& params) EXCLUDES(mu_);

    // ---- hydration (filter_hydration.cpp) ----
    // Waits while a hydration of the file has all its bytes but has not recorded that yet
    // (its last flush to disk), so that the state read next is the settled one.
    void settleHydration(ino_t inode) EXCLUDES(mu_);
    // Whether a hydration of the file has delivered all its bytes (only its record may still be
    // on its way): the content in the store is the whole, final content.
    bool contentArrived(ino_t inode) EXCLUDES(mu_);
    // Forgets a recent failed hydration of the file, so the next read asks the provider.
    void forgetFailedHydration(ino_t inode) EXCLUDES(mu_);
    // Waits until [start, end) of the file is local: 0, -EIO (failed or timed out). With
    // `started`, only starts (or joins) the transfer and sets *started instead of waiting.
    int ensureLocal(const std::string& rel, int fd, std::int64_t start, std::int64_t end, const Requester& caller,
                    bool explicitHydration, NTSTATUS* failure = nullptr, bool* timedOut = nullptr,
                    bool* started = nullptr) EXCLUDES(mu_);
    // Asks the provider to stop a transfer that will not be used (CANCEL_FETCH_DATA).
    void cancelTransfer(const Hydration& hydration, std::uint32_t flags) EXCLUDES(mu_);
    // Before content changes: hydrates whole (for a program) and clears in-sync. 0 or -errno.
    int prepareContentChange(const std::string& rel, int fd, const Requester& caller, bool truncatingToZero) EXCLUDES(mu_);
    HRESULT transferData(Hydration& hydration, const CF_OPERATION_PARAMETERS& params) EXCLUDES(mu_);
    // An open of the store file `fd`: waits for a record a hydration is still writing, decides
    // how the open uses the page cache, truncates when asked and tells the provider that a
    // program opened a placeholder. 0 or -errno; the caller closes `fd` on failure.
    int openItem(const std::string& rel, int fd, const Requester& caller, bool truncating, OpenedItem* opened)
        EXCLUDES(mu_);
    // A program closed a placeholder it had opened: the provider is told.
    void closeItem(const std::string& rel, int fd, const Requester& caller);

    // ---- namespace operations (filter_namespace.cpp) ----
    // Whether a program may replace or remove the folder `rel`: lists it first when it is still
    // on demand; 0 when it is known to be empty, -ENOTEMPTY, or -EIO when its content cannot
    // be known (the listing failed or left it on demand).
    int checkFolderEmpty(const std::string& rel, const Requester& caller) EXCLUDES(mu_);
    // Asks the provider about a delete or rename: 0, -EACCES (refused) or -EIO (timed out).
    int askProvider(CF_CALLBACK_TYPE type, const std::string& rel, const PlaceholderState& state, bool isDirectory,
                    const Requester& caller, const std::string& targetRel) EXCLUDES(mu_);
    // A program's unlink, rmdir and rename below the mount, the provider asked first where
    // the item is a placeholder and the requester is not this process: 0 or -errno.
    int removeFile(const std::string& rel, const Requester& caller) EXCLUDES(mu_);
    int removeFolder(const std::string& rel, const Requester& caller) EXCLUDES(mu_);
    int renameItem(const std::string& from, const std::string& to, unsigned int flags, const Requester& caller) EXCLUDES(mu_);

    // ---- cloud attributes (filter_attributes.cpp): `name` without "user.cloud."; 0 or -errno ----
    // The value of the attribute (-ENODATA when the item has none).
    int cloudAttribute(const std::string& rel, const std::string& name, std::string* value) EXCLUDES(mu_);
    // Appends the names of the item's cloud attributes, each ending in NUL.
    int cloudAttributeNames(const std::string& rel, std::string* names) EXCLUDES(mu_);
    // Only the pin can be set ("pinned", "unpinned"; `flags` as setxattr's) or removed.
    int setCloudAttribute(const std::string& rel, const std::string& name, std::string value, int flags);
    int removeCloudAttribute(const std::string& rel, const std::string& name);
    // Rewrites the item's record under its state lock: `change` sees the item and its record
    // (a default one when it has none) and returns 0 to have it written, or -errno.
    int rewriteRecord(const std::string& rel, const std::function<int(const struct stat&, StateRead&)>& change);

    // ---- placeholder store (filter_store.cpp) ----
    int checkHandle(const FileHandle& handle, const std::string& rel, struct stat* st) const;
    int dropContent(const std::string& rel, const struct stat& st);

    // ---- kernel cache invalidation (cloud_filter.cpp) ----
    void invalidate(const std::string& rel) EXCLUDES(invalidateMu_);
    // Folders whose every entry went to the kernel with its attributes in a listing
    // (readdirplus) that began at the time kept: until then plus the kernel's entry and
    // attribute time-outs, a listing of the folder need not send them again, as the kernel
    // still holds them (an entry it has dropped meanwhile costs a lookup, nothing worse).
    // Forgotten when the folder is invalidated (its content changed in the store), and a
    // listing that began before that invalidation is not kept.
    bool entriesKnownToKernel(ino_t folder) EXCLUDES(listedMu_);
    void noteEntriesGiven(ino_t folder, Clock::time_point listingStarted) EXCLUDES(listedMu_);
    void invalidatorLoop() EXCLUDES(invalidateMu_);

    // ---- start and stop (filter_lifecycle.cpp) ----
    void adoptHiddenItems();

    const CF_CONNECTION_KEY key_;
    const std::filesystem::path mountPath_;
    const std::string mountPrefix_;  // mountPath_ as text, without a trailing '/'
    const std::filesystem::path storePath_;
    const std::string treePath_;     // <store>/tree
    const std::string stagingPath_;  // <store>/staging
    std::array<CF_CALLBACK, CF_CALLBACK_TYPE_COUNT> table_{};
    void* const context_;
    const CF_CONNECT_FLAGS flags_;
    DiskItemStore store_;
    // Whether listings make files unnamed (O_TMPFILE) and link them in; false once the store
    // has refused that.
    std::atomic<bool> tmpfileUsable_{true};

    UniqueFd storeLockFd_;
    UniqueFd mountRootFd_;  // held open so that stop() can still reach the session after detaching
    struct fuse* fuse_ = nullptr;
    bool mounted_ = false;
    std::thread loop_;
    CallbackPool pool_;
    StateLocks stateLocks_;
    const std::shared_ptr<SyncRootChangeFeed> changes_;

    // Guards the request tables, transfer properties and the flags below, and the fields of
    // the requests in the tables (finished, received ranges, statuses). Taken before a
    // StateLocks mutex; never held while a callback runs or the kernel is waited on.
    Mutex mu_;
    std::condition_variable changed_;
    std::map<CF_TRANSFER_KEY, std::shared_ptr<Request>> requests_ GUARDED_BY(mu_);
    std::unordered_map<ino_t, std::shared_ptr<Hydration>> hydrations_ GUARDED_BY(mu_);
    std::unordered_map<ino_t, std::shared_ptr<Listing>> listings_ GUARDED_BY(mu_);
    std::unordered_map<ino_t, TransferProperties> transferProperties_ GUARDED_BY(mu_);
    std::unordered_set<CF_TRANSFER_KEY> expiredKeys_ GUARDED_BY(mu_);  // answers to these come too late
    // Files whose transfer just failed: the kernel retries a failed read at once, and that
    // retry gets the same answer instead of a second full wait.
    std::unordered_map<ino_t, Clock::time_point> recentFailures_ GUARDED_BY(mu_);
    bool stopping_ GUARDED_BY(mu_) = false;

    // Per folder: when the last listing that gave every entry with its attributes began, and
    // when the folder was last invalidated (a listing older than that does not count).
    struct ListedFolder {
        Clock::time_point given{};
        Clock::time_point invalidated{};
    };
    Mutex listedMu_;
    std::unordered_map<ino_t, ListedFolder> listedWithAttributes_ GUARDED_BY(listedMu_);

    Mutex invalidateMu_;  // guards invalidations_ and invalidatorStop_
    std::condition_variable invalidateWake_;
    std::deque<std::string> invalidations_ GUARDED_BY(invalidateMu_);
    bool invalidatorStop_ GUARDED_BY(invalidateMu_) = false;
    std::thread invalidator_;
};

}  // namespace skyfold
