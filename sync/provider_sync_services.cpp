/*
 * Fits the shared sync services to the cloud-files filter. Placeholder queries and conversions
 * pass through to the provider's free functions. Item access (status, listing, open, move, trash,
 * location) first asks the filter's sync-root store and falls back to the base SyncServices code
 * when that store answers ENXIO. Hydration and dehydration open the item and hand the filter the
 * whole byte range. markSaved reads the item before and after stamping it, so an upload is marked
 * in sync only while the local file still matches what was sent; on a mismatch the identity is
 * written and the in-sync flag cleared.
 */
#include "sync/provider_sync_services.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "filter/cloud_files.h"
#include "filter/file_handle.h"
#include "filter/sync_root_item.h"
#include "provider/placeholder_identity.h"
#include "provider/placeholders.h"
#include "core/trash.h"
#include "core/wide_path.h"
#include "sync/feed_change_source.h"

namespace skyfold {
namespace {
// The largest signed 64-bit value, given as the length so that hydrate and dehydrate cover every
// byte from offset 0 whatever the file's size.
constexpr std::int64_t WholeFile = 0x7FFFFFFFFFFFFFFF;
}

ProviderSyncServices::ProviderSyncServices(CloudApi& api, Notifier notify, std::wstring syncRoot)
    : CloudSyncServices(api, std::move(notify)), syncRoot_(std::move(syncRoot)) {}

std::wstring ProviderSyncServices::getPlaceholderCloudId(const std::wstring& path) { return skyfold::getPlaceholderCloudId(path); }
bool ProviderSyncServices::isPlaceholder(const std::wstring& path) { return skyfold::isPlaceholder(path); }
void ProviderSyncServices::ConvertToPlaceholder(const std::wstring& path, const std::wstring& cloudId) {
    // A file that is a placeholder already without a cloud id (queued again after a restart)
    // is shown as waiting for its upload, never as in sync.
    if (cloudId.empty() && skyfold::isPlaceholder(path) && skyfold::getPlaceholderCloudId(path).empty()) {
        // A folder keeps its state untouched. A status that cannot be read is treated like a file,
        // so the empty identity is still written.
        struct stat st{};
        if (itemStatus(path, &st) != 0 || !S_ISDIR(st.st_mode))
            skyfold::setPlaceholderIdentity(path, L"", syncRoot_);
        return;
    }
    skyfold::ConvertToPlaceholder(path, cloudId);
}
void ProviderSyncServices::setPlaceholderIdentity(const std::wstring& path, const std::wstring& cloudId) {
    skyfold::setPlaceholderIdentity(path, cloudId, syncRoot_);
}
void ProviderSyncServices::UpdateDirPlaceholder(const std::wstring& path, const std::wstring& cloudId) {
    skyfold::UpdateDirPlaceholder(path, cloudId);
}

void ProviderSyncServices::hydratePlaceholder(const std::wstring& path) {
    // Access 0 opens the handle without read or write rights. A handle that fails to open skips
    // hydration without any report.
    FileHandle handle = FileHandle::open(widePath(path), 0, FILE_SHARE_READ, OPEN_EXISTING, 0);
    // Started, not waited for: a large download must not hold the caller (the watcher's
    // thread, which new local files and the stop wait for).
    OVERLAPPED started{};
    if (handle) CfHydratePlaceholder(handle, 0, WholeFile, CF_HYDRATE_FLAG_NONE, &started);
}

void ProviderSyncServices::dehydratePlaceholder(const std::wstring& path) {
    FileHandle handle = FileHandle::open(widePath(path), 0, FILE_SHARE_READ, OPEN_EXISTING, 0);
    // With no OVERLAPPED the dehydration is synchronous, so it has finished when the call returns.
    // An open failure is ignored.
    if (handle) CfDehydratePlaceholder(handle, 0, WholeFile, CF_DEHYDRATE_FLAG_NONE, nullptr);
}

std::uint32_t ProviderSyncServices::markForRelisting(const std::wstring& folder) {
    // FILE_FLAG_BACKUP_SEMANTICS is what lets a directory be opened as a handle. The open error is
    // the only one returned: the update's own result is dropped, so 0 means the folder opened. The
    // flag turns on-demand population back on, so the next open of the folder asks the provider
    // for its contents again.
    FileHandle handle = FileHandle::open(widePath(folder), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (!handle) return handle.error();
    CfUpdatePlaceholder(handle, nullptr, nullptr, 0, nullptr, 0, CF_UPDATE_FLAG_ENABLE_ON_DEMAND_POPULATION, nullptr, nullptr);
    return 0;
}

std::optional<LocalItem> ProviderSyncServices::localItem(const std::wstring& path) {
    SyncRootItem item;
    // No fallback here, unlike itemStatus: an item the filter cannot read gives nullopt.
    if (readSyncRootItem(widePath(path), &item) != 0) return std::nullopt;
    LocalItem local;
    local.placeholder = item.placeholder;
    local.inSync = item.inSync;
    local.isFolder = item.isFolder();
    local.cloudId = item.cloudId;
    local.inode = item.status.st_ino;
    local.size = item.status.st_size;
    // Seconds and nanoseconds are joined into one count; for example 12 s and 500 ns give
    // 12000000500.
    local.modifiedNs = static_cast<std::int64_t>(item.status.st_mtim.tv_sec) * 1000000000 + item.status.st_mtim.tv_nsec;
    local.syncedSize = item.syncedSize;
    local.syncedModifiedNs = item.syncedModifiedNs;
    return local;
}

bool ProviderSyncServices::markSaved(const std::wstring& path, const std::wstring& cloudId, std::int64_t savedMs,
                                     const LocalItem& uploaded) {
    // Folders, and uploads that recorded no inode, go to the base marking without the version
    // checks below.
    if (uploaded.inode == 0 || uploaded.isFolder) return CloudSyncServices::markSaved(path, cloudId, savedMs, uploaded);
    const auto now = localItem(path);
    // Opens the file with full sharing so other programs are not blocked. It writes the cloud id
    // into the identity but clears the in-sync flag, so the item stays known to the cloud yet
    // still counts as changed.
    auto keepNotInSync = [&] {
        FileHandle handle = FileHandle::open(widePath(path), GENERIC_READ | GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
        if (!handle) return;
        const std::string identity = placeholderIdentity(cloudId);
        CfUpdatePlaceholder(handle, nullptr, identity.data(), static_cast<std::uint32_t>(identity.size()), nullptr, 0,
                            CF_UPDATE_FLAG_CLEAR_IN_SYNC, nullptr, nullptr);
    };
    // The file is gone or no longer matches the uploaded version, so it must not be shown as in
    // sync.
    if (!now || !now->sameVersionAs(uploaded)) {
        keepNotInSync();
        return false;
    }
    // The time goes first: a write after it clears the in-sync flag that follows, and a write
    // between the two is caught by the check after it.
    const std::int64_t savedNs = savedMs * 1000000;
    setSyncRootItemModified(widePath(path), savedNs);
    skyfold::setPlaceholderIdentity(path, cloudId, syncRoot_);
    // The state expected after stamping: the uploaded version with the new time, compared below
    // against a fresh read.
    LocalItem stamped = uploaded;
    stamped.modifiedNs = savedNs;
    const auto after = localItem(path);
    if (!after || !after->sameVersionAs(stamped)) {
        keepNotInSync();
        return false;
    }
    return true;
}

int ProviderSyncServices::itemStatus(const std::wstring& path, struct stat* st) {
    const int err = statSyncRootItem(widePath(path), st);
    // ENXIO means the path is not reachable through the filter's store. Every other result, 0
    // included, is returned as it is.
    return err == ENXIO ? SyncServices::itemStatus(path, st) : err;
}

int ProviderSyncServices::itemNames(const std::wstring& folder, std::vector<std::string>* names) {
    const int err = listSyncRootFolder(widePath(folder), names);
    return err == ENXIO ? SyncServices::itemNames(folder, names) : err;
}

UniqueFd ProviderSyncServices::openItem(const std::wstring& path, int* error) {
    UniqueFd fd = openSyncRootItem(widePath(path), error);
    // The filter's status is read through `error`, so it must not be null. On fallback the
    // filter's descriptor is dropped and the base call overwrites `error`.
    return *error == ENXIO ? SyncServices::openItem(path, error) : std::move(fd);
}

int ProviderSyncServices::moveItem(const std::wstring& from, const std::wstring& to) {
    const int err = moveSyncRootItem(widePath(from), widePath(to));
    return err == ENXIO ? SyncServices::moveItem(from, to) : err;
}

std::optional<std::filesystem::path> ProviderSyncServices::trashItem(const std::wstring& path,
                                                                     const std::filesystem::path& trashFolder,
                                                                     std::error_code& error) {
    const std::filesystem::path item = widePath(path);
    struct stat st{};
    // Any status result other than ENXIO, errors included, goes on to the filter's trash path.
    // That path moves the item out of the sync root store.
    if (statSyncRootItem(item, &st) == ENXIO) return SyncServices::trashItem(path, trashFolder, error);
    const auto move = [&item](const std::filesystem::path& destination) { return moveSyncRootItemOut(item, destination); };
    return moveToTrash(item.filename().string(), move, trashFolder, error, item);
}

std::filesystem::path ProviderSyncServices::itemLocation(const std::wstring& path) {
    std::filesystem::path location;
    const int err = syncRootItemLocation(widePath(path), &location);
    if (err == ENXIO) return SyncServices::itemLocation(path);
    // ENOENT is not thrown: the location is returned as the store left it.
    if (err != 0 && err != ENOENT)
        throw std::filesystem::filesystem_error("item location", widePath(path), std::error_code(err, std::generic_category()));
    return location;
}

std::string ProviderSyncServices::pinState(const std::wstring& path) {
    const std::uint32_t attributes = GetFileAttributesW(widePath(path));
    if (attributes == INVALID_FILE_ATTRIBUTES) return {};
    // Pinned is tested first, so an item with both attributes reports "pinned". An unreadable
    // item, or one with neither attribute, gives an empty string.
    if (attributes & FILE_ATTRIBUTE_PINNED) return "pinned";
    if (attributes & FILE_ATTRIBUTE_UNPINNED) return "unpinned";
    return {};
}

// The guard lasts as long as the returned pointer. runPeriodicRefresh holds it for its whole loop.
std::shared_ptr<void> ProviderSyncServices::keepThreadOffMount() { return std::make_shared<OwnMountRequestGuard>(); }

std::unique_ptr<LocalChangeSource> ProviderSyncServices::watchLocalChanges(const std::wstring& syncRoot) {
    return FeedChangeSource::open(widePath(syncRoot));
}

}  // namespace skyfold
