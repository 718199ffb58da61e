// The Cf... entry points: the table of connections, argument checks, and routing to the
// CloudFilter that owns the sync root a handle or key belongs to.
#include "filter/cloud_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "filter/cloud_filter.h"
#include "platform/known_folders.h"
#include "platform/sync_root_registry.h"
#include "platform/text.h"

namespace skyfold {

namespace {

// The platform's table of connected sync roots (the filter driver's own state).
class Connections {
public:
    static Connections& instance() {
        // Heap-allocated and never deleted, so it is never destroyed during static destruction and
        // later calls still find it.
        static Connections* connections = new Connections();  // lives for the process
        return *connections;
    }

    // Held from the already-connected check through the insertion, so two connects of one path
    // cannot both pass the check; mu itself is held only briefly, never across start() or stop().
    Mutex connectMu ACQUIRED_BEFORE(mu);  // serialises connect and disconnect
    SharedMutex mu;
    std::map<CF_CONNECTION_KEY, std::shared_ptr<CloudFilter>> filters GUARDED_BY(mu);
    // Keys start at 1 and only grow, so a key is never reused, even after a failed start.
    std::atomic<CF_CONNECTION_KEY> nextKey{1};
    std::atomic<StoreEnv*> newConnectionEnv{nullptr};  // useStoreEnvForNewConnections

    // Returns a copy of the shared_ptr, so the filter stays alive for the caller even if it is
    // disconnected meanwhile.
    std::shared_ptr<CloudFilter> byKey(CF_CONNECTION_KEY key) {
        ReaderLock lock(mu);
        auto it = filters.find(key);
        return it == filters.end() ? nullptr : it->second;
    }
    // The connected filter whose mount holds `path`, with the path below the mount.
    std::shared_ptr<CloudFilter> byPath(const std::filesystem::path& path, std::string* rel) {
        ReaderLock lock(mu);
        for (auto& [key, filter] : filters) {
            // The first filter in key order whose mount holds the path wins; an empty relative
            // path means the path is not below that mount.
            std::string r = filter->relativePath(path);
            if (!r.empty()) {
                *rel = r;
                return filter;
            }
        }
        return nullptr;
    }

    Mutex listenerMu;
    // Held through a shared_ptr so notifyFolderCreated copies it under listenerMu and calls it
    // unlocked; replacing the listener during a call keeps the old one alive until that call ends.
    std::shared_ptr<const std::function<void(const std::filesystem::path&)>> listener GUARDED_BY(listenerMu);
    // Milliseconds; 60000 is the 60 s default.
    std::atomic<std::int64_t> timeoutMs{60000};
};

// Uses the handle's path as it is, without making it absolute or normalising it.
std::shared_ptr<CloudFilter> filterOf(const FileHandle& handle, std::string* rel) {
    if (!handle.valid()) return nullptr;
    return Connections::instance().byPath(handle.path(), rel);
}

constexpr HRESULT kNotRunning = hresultFromWin32(ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING);

// Keeps letters, digits, '-', '_' and '.', and writes any other byte as '%' with two hex digits:
// "/a b" becomes "%2Fa%20b".
std::string escapeForFileName(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace

std::shared_ptr<CloudFilter> filterForPath(const std::filesystem::path& path, std::string* rel) {
    std::error_code ec;
    // Made absolute against the working directory and cleaned of "." and "..", so the comparison
    // in byPath sees one spelling.
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec) return nullptr;
    return Connections::instance().byPath(absolute, rel);
}

std::optional<std::string> storePathOf(const std::filesystem::path& path) {
    std::string rel;
    // The path is passed as given, not made absolute.
    auto filter = Connections::instance().byPath(path, &rel);
    if (!filter) return std::nullopt;
    return filter->storePath(rel);
}

namespace {

// Threads that hold an OwnMountRequestGuard, with the number of guards each holds.
struct GuardedThreads {
    Mutex mu;
    std::unordered_map<pid_t, int> depth GUARDED_BY(mu);
    // Counts across all threads and only grows.
    std::atomic<std::uint64_t> requests{0};
    static GuardedThreads& instance() {
        static GuardedThreads* threads = new GuardedThreads();
        return *threads;
    }
};

}  // namespace

// The id is taken at construction and kept, so the destructor lowers the same entry; two nested
// guards give depth 2, and the entry is erased at 0, so count(tid) == 0 means exactly an unguarded
// thread.
OwnMountRequestGuard::OwnMountRequestGuard() : thread_(static_cast<int>(::gettid())) {
    GuardedThreads& g = GuardedThreads::instance();
    MutexLock lock(g.mu);
    ++g.depth[thread_];
}

OwnMountRequestGuard::~OwnMountRequestGuard() {
    GuardedThreads& g = GuardedThreads::instance();
    MutexLock lock(g.mu);
    if (auto it = g.depth.find(thread_); it != g.depth.end() && --it->second <= 0) g.depth.erase(it);
}

std::uint64_t guardedOwnMountRequests() { return GuardedThreads::instance().requests.load(); }

void noteOwnRequest(pid_t tid) {
    GuardedThreads& g = GuardedThreads::instance();
    {
        MutexLock lock(g.mu);
        // The lock is dropped before counting; an unguarded thread returns with no effect.
        if (g.depth.count(tid) == 0) return;
    }
    g.requests.fetch_add(1);
#ifndef NDEBUG
    std::fprintf(stderr, "thread %d of this process sent a request through its own mount\n", static_cast<int>(tid));
    std::abort();
#endif
}

std::optional<std::filesystem::path> syncRootDownloadFolder(const std::filesystem::path& item) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(item, ec).lexically_normal();
    if (ec) return std::nullopt;
    std::string rel;
    // rel is not used: every path below the mount gives the same downloads folder.
    auto filter = Connections::instance().byPath(absolute, &rel);
    if (!filter) return std::nullopt;
    return std::filesystem::path(filter->downloadsPath());
}

std::shared_ptr<SyncRootChangeFeed> syncRootChangeFeed(const std::filesystem::path& syncRoot) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(syncRoot, ec).lexically_normal();
    if (ec) return nullptr;
    std::string rel;
    auto filter = Connections::instance().byPath(absolute, &rel);
    // Only the mount folder itself has a feed: a path inside it gives nullptr.
    if (!filter || rel != "/") return nullptr;
    return filter->changeFeed();
}

void notifyFolderCreated(const std::filesystem::path& path) {
    std::shared_ptr<const std::function<void(const std::filesystem::path&)>> listener;
    {
        auto& c = Connections::instance();
        MutexLock lock(c.listenerMu);
        listener = c.listener;
    }
    // An empty stored function skips the call, which is how passing an empty function to
    // setFolderCreatedListener removes the listener.
    if (listener && *listener) (*listener)(path);
}

void setFolderCreatedListener(std::function<void(const std::filesystem::path&)> listener) {
    auto& c = Connections::instance();
    // Built before taking the lock, so the allocation never runs under listenerMu.
    auto shared = std::make_shared<const std::function<void(const std::filesystem::path&)>>(std::move(listener));
    MutexLock lock(c.listenerMu);
    c.listener = std::move(shared);
}

void setCallbackTimeout(std::chrono::milliseconds timeout) { Connections::instance().timeoutMs = timeout.count(); }
std::chrono::milliseconds callbackTimeout() { return std::chrono::milliseconds(Connections::instance().timeoutMs.load()); }

std::optional<std::filesystem::path> filterStoreFolder(const std::filesystem::path& syncRootPath) {
    auto data = dataFolder();
    if (!data) return std::nullopt;
    std::string path = syncRootPath.lexically_normal().string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Readable start of the escaped path plus a 64-bit FNV-1a hash of the whole path keeps
    // the folder name short and distinct for every sync root.
    std::uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : path) hash = (hash ^ c) * 1099511628211ull;
    std::string escaped = escapeForFileName(path);
    // Only the last 100 escaped characters are kept; the hash still covers the whole path, not
    // only the kept end.
    if (escaped.size() > 100) escaped = escaped.substr(escaped.size() - 100);
    char suffix[24];
    // Sixteen zero-padded hex digits after '-': 18 bytes with the terminator, within the 24 of
    // suffix.
    std::snprintf(suffix, sizeof suffix, "-%016llx", static_cast<unsigned long long>(hash));
    return *data / "brivon" / "filter" / (escaped + suffix);
}

HRESULT CfConnectSyncRoot(const wchar_t* syncRootPath, const CF_CALLBACK_REGISTRATION* callbackTable,
                          const void* callbackContext, CF_CONNECT_FLAGS connectFlags, CF_CONNECTION_KEY* connectionKey) {
    if (syncRootPath == nullptr || callbackTable == nullptr || connectionKey == nullptr) return E_INVALIDARG;
    std::filesystem::path path = std::filesystem::path(wideToUtf8(syncRootPath)).lexically_normal();
    if (!path.is_absolute()) return E_INVALIDARG;
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    path = text;
    // Hydration and listing cannot work without their callbacks.
    bool fetchData = false, fetchPlaceholders = false;
    // The table must end with a CF_CALLBACK_TYPE_NONE entry; an entry with a null Callback counts
    // as absent.
    for (auto* entry = callbackTable; entry->Type != CF_CALLBACK_TYPE_NONE; ++entry) {
        if (entry->Type == CF_CALLBACK_TYPE_FETCH_DATA && entry->Callback) fetchData = true;
        if (entry->Type == CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS && entry->Callback) fetchPlaceholders = true;
    }
    if (!fetchData || !fetchPlaceholders) return E_INVALIDARG;

    auto& c = Connections::instance();
    // Held for the whole connect, start() included, so a concurrent connect or disconnect waits
    // for it.
    MutexLock connectLock(c.connectMu);
    {
        ReaderLock lock(c.mu);
        for (auto& [key, filter] : c.filters) {
            if (filter->mountPath() == path) return hresultFromWin32(ERROR_CLOUD_FILE_ALREADY_CONNECTED);
        }
    }
    if (!findSyncRootByPath(path)) return hresultFromWin32(ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT);
    auto store = filterStoreFolder(path);
    if (!store) return hresultFromWin32(ERROR_PATH_NOT_FOUND);
    CF_CONNECTION_KEY key = c.nextKey.fetch_add(1);
    auto filter = std::make_shared<CloudFilter>(key, path, *store, callbackTable, callbackContext, connectFlags);
    filter->setStoreEnv(c.newConnectionEnv.load());
    HRESULT hr = filter->start();
    // A failed start is undone with stop(); the filter never enters the table, so no lookup can
    // reach it.
    if (hr != S_OK) {
        filter->stop();
        return hr;
    }
    {
        // Inserted only after start() succeeded, so byKey and byPath never return a filter that
        // has not started.
        WriterLock lock(c.mu);
        c.filters[key] = filter;
    }
    *connectionKey = key;
    return S_OK;
}

HRESULT CfDisconnectSyncRoot(CF_CONNECTION_KEY connectionKey) {
    auto& c = Connections::instance();
    MutexLock connectLock(c.connectMu);
    std::shared_ptr<CloudFilter> filter;
    {
        // Removed under the writer lock before stop(), so new lookups miss it while calls already
        // holding the shared_ptr keep it alive; stop() runs without mu, so lookups for other roots
        // are not blocked.
        WriterLock lock(c.mu);
        auto it = c.filters.find(connectionKey);
        if (it == c.filters.end()) return E_INVALIDARG;
        filter = it->second;
        c.filters.erase(it);
    }
    filter->stop();
    return S_OK;
}

// Changes the store environment of an already running filter.
HRESULT useStoreEnv(CF_CONNECTION_KEY key, StoreEnv* env) {
    auto filter = Connections::instance().byKey(key);
    if (!filter) return E_INVALIDARG;
    filter->setStoreEnv(env);
    return S_OK;
}

void useStoreEnvForNewConnections(StoreEnv* env) { Connections::instance().newConnectionEnv.store(env); }

HRESULT CfExecute(const CF_OPERATION_INFO* opInfo, CF_OPERATION_PARAMETERS* opParams) {
    if (opInfo == nullptr || opParams == nullptr) return E_INVALIDARG;
    auto filter = Connections::instance().byKey(opInfo->ConnectionKey);
    // An unknown key gives ERROR_CLOUD_FILE_INVALID_REQUEST, not E_INVALIDARG.
    if (!filter) return hresultFromWin32(ERROR_CLOUD_FILE_INVALID_REQUEST);
    return filter->execute(*opInfo, *opParams);
}

HRESULT CfConvertToPlaceholder(const FileHandle& handle, const void* fileIdentity, std::uint32_t fileIdentityLength,
                               CF_CONVERT_FLAGS convertFlags, USN* convertUsn, OVERLAPPED*) {
    if (!handle.valid()) return hresultFromWin32(ERROR_INVALID_HANDLE);
    std::string rel;
    auto filter = filterOf(handle, &rel);
    if (!filter) return kNotRunning;
    // The USN is always reported as 0.
    if (convertUsn) *convertUsn = 0;
    return filter->convert(handle, rel, fileIdentity, fileIdentityLength, convertFlags);
}

HRESULT CfUpdatePlaceholder(const FileHandle& handle, const CF_FS_METADATA* fsMetadata, const void* fileIdentity,
                            std::uint32_t fileIdentityLength, const CF_FILE_RANGE*, std::uint32_t dehydrateRangeCount,
                            CF_UPDATE_FLAGS updateFlags, USN* updateUsn, OVERLAPPED*) {
    if (!handle.valid()) return hresultFromWin32(ERROR_INVALID_HANDLE);
    // Ranges are refused before the filter is looked up, so an unconnected root with ranges also
    // gets E_INVALIDARG.
    if (dehydrateRangeCount > 0) return E_INVALIDARG;
    std::string rel;
    auto filter = filterOf(handle, &rel);
    if (!filter) return kNotRunning;
    if (updateUsn) *updateUsn = 0;
    return filter->update(handle, rel, fsMetadata, fileIdentity, fileIdentityLength, updateFlags);
}

HRESULT CfGetPlaceholderInfo(const FileHandle& handle, CF_PLACEHOLDER_INFO_CLASS infoClass, void* infoBuffer,
                             std::uint32_t infoBufferLength, std::uint32_t* returnedLength) {
    // Zeroed first, so every early failure reports 0 bytes written.
    if (returnedLength) *returnedLength = 0;
    if (!handle.valid()) return hresultFromWin32(ERROR_INVALID_HANDLE);
    if (infoClass != CF_PLACEHOLDER_INFO_BASIC) return E_INVALIDARG;
    std::string rel;
    auto filter = filterOf(handle, &rel);
    // Here an item outside every connected root is reported as not a cloud file, not as a provider
    // that is not running.
    if (!filter) return hresultFromWin32(ERROR_NOT_A_CLOUD_FILE);
    return filter->getInfo(handle, rel, infoBuffer, infoBufferLength, returnedLength);
}

HRESULT CfHydratePlaceholder(const FileHandle& handle, std::int64_t startingOffset, std::int64_t length,
                             CF_HYDRATE_FLAGS, OVERLAPPED* overlapped) {
    if (!handle.valid()) return hresultFromWin32(ERROR_INVALID_HANDLE);
    std::string rel;
    auto filter = filterOf(handle, &rel);
    if (!filter) return kNotRunning;
    // A null overlapped block asks hydrate to wait for the download; any block only starts it.
    return filter->hydrate(handle, rel, startingOffset, length, overlapped == nullptr);
}

// The offset, length and flags are ignored: the whole file is dehydrated.
HRESULT CfDehydratePlaceholder(const FileHandle& handle, std::int64_t, std::int64_t, CF_DEHYDRATE_FLAGS, OVERLAPPED*) {
    if (!handle.valid()) return hresultFromWin32(ERROR_INVALID_HANDLE);
    std::string rel;
    auto filter = filterOf(handle, &rel);
    if (!filter) return kNotRunning;
    return filter->dehydrate(handle, rel);
}

HRESULT CfReportProviderProgress(CF_CONNECTION_KEY connectionKey, CF_TRANSFER_KEY transferKey,
                                 std::int64_t providerProgressTotal, std::int64_t providerProgressCompleted) {
    auto filter = Connections::instance().byKey(connectionKey);
    if (!filter) return hresultFromWin32(ERROR_CLOUD_FILE_INVALID_REQUEST);
    return filter->reportProgress(transferKey, providerProgressTotal, providerProgressCompleted);
}

HRESULT setItemTransferProperties(const std::filesystem::path& path, std::uint64_t completed, std::uint64_t total,
                                  std::uint32_t transferStatus) {
    std::error_code ec;
    // Made absolute but not normalised, unlike filterForPath.
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) return E_INVALIDARG;
    std::string rel;
    auto filter = Connections::instance().byPath(absolute, &rel);
    if (!filter) return kNotRunning;
    return filter->setTransferProperties(rel, completed, total, transferStatus);
}

}  // namespace skyfold
