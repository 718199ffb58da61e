#include "provider/listing_reconciliation.h"

#include <fcntl.h>
#include <stdio.h>

#include <ctime>
#include <optional>
#include <unordered_map>
#include <vector>

#include "cloud/cloud_item.h"
#include "core/conflict_copy.h"
#include "core/content_versions.h"
#include "core/sync_task.h"
#include "core/trash.h"
#include "log/log_statement.h"
#include "filter/sync_root_item.h"
#include "platform/text.h"
#include "provider/cloud_access.h"
#include "provider/fetch_placeholders.h"
#include "provider/placeholders.h"
#include "provider/provider_bindings.h"
#include "shell/notifications.h"

namespace skyfold {
namespace fs = std::filesystem;

namespace {

// An item whose status changed this close before the listing was asked for may be in the
// middle of a local change whose push has not reached the cloud yet (a rename being saved).
constexpr std::int64_t RecentChangeNs = 500'000'000;
constexpr std::int64_t WholeFile = 0x7FFFFFFFFFFFFFFF;

std::int64_t nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

class Reconciliation {
public:
    Reconciliation(ProviderBindings& bindings, const fs::path& folder, std::unordered_set<std::string> present,
                   std::int64_t askedAtNs, bool topLevel)
        : bindings_(bindings), folder_(folder), askedAtNs_(askedAtNs), topLevel_(topLevel) {
        names_.present = std::move(present);
    }

    ReconciledNames run(const std::vector<CloudItem>& items) {
        if (names_.present.empty()) return std::move(names_);
        std::unordered_map<std::string, const CloudItem*> byId;
        std::unordered_set<std::string> cloudNames;
        for (const CloudItem& item : items) {
            byId.emplace(item.cloudId, &item);
            if (isSinglePathComponent(item.name)) cloudNames.insert(item.name);
        }
        struct Local {
            std::string name;
            SyncRootItem item;
        };
        std::vector<Local> locals;
        locals.reserve(names_.present.size());
        for (const std::string& name : names_.present) {
            Local local{name, {}};
            if (readSyncRootItem(folder_ / name, &local.item) == 0) locals.push_back(std::move(local));
        }

        // Items of the cloud, matched by identity.
        for (Local& local : locals) {
            const SyncRootItem& item = local.item;
            if (!item.placeholder || item.cloudId.empty()) continue;
            const auto found = byId.find(wideToUtf8(item.cloudId));
            const CloudItem* cloud = found == byId.end() ? nullptr : found->second;
            if (changedRecently(item)) {
                if (cloud) names_.passedOver.insert(cloud->name);
                continue;
            }
            if (cloud == nullptr) {
                if (!topLevel_) vanished(local.name, item);
                continue;
            }
            if (cloud->name != local.name && !renamedInCloud(local.name, *cloud, item)) {
                names_.passedOver.insert(cloud->name);
                continue;
            }
            if (item.isFile()) changedInCloud(cloud->name, *cloud, item);
        }

        // Local files without identity that hold a name of the cloud's: both are kept.
        for (Local& local : locals) {
            const SyncRootItem& item = local.item;
            if (!item.isFile() || (item.placeholder && !item.cloudId.empty())) continue;
            // Even while a program still writes it: the copy's content is checked again
            // when it has been saved.
            if (cloudNames.count(local.name)) keepAsConflictCopy(local.name, item);
        }
        return std::move(names_);
    }

private:
    fs::path pathOf(const std::string& name) const { return folder_ / name; }
    // The item loses its cloud identity and is no longer in sync (an entry of a listed folder is
    // never the sync root itself).
    void dropIdentity(const std::string& name) { setPlaceholderIdentity(wide(name), L"", std::wstring()); }
    std::wstring wide(const std::string& name) const { return utf8ToWide(pathOf(name).string()); }

    bool changedRecently(const SyncRootItem& item) const {
        return nanoseconds(item.status.st_ctim) >= askedAtNs_ - RecentChangeNs;
    }

    // Moves an item of this folder where the filter keeps it; the kernel forgets both names.
    bool moveInStore(const std::string& from, const std::string& to) {
        if (moveSyncRootItem(pathOf(from), pathOf(to)) != 0) {
            LogStatementA(ERR) << "本地重命名失败: " << pathOf(from).string() << " -> " << to << std::endl;
            return false;
        }
        names_.present.erase(from);
        names_.present.insert(to);
        return true;
    }

    const std::vector<SyncTask>& pendingTasks() {
        if (!pending_) pending_ = bindings_.tasks.pendingTasks();
        return *pending_;
    }
    bool taskPending(SyncTaskKind kind, const std::wstring& path) {
        for (const SyncTask& task : pendingTasks())
            if (task.kind == static_cast<std::uint8_t>(kind) && task.pathText() == path) return true;
        return false;
    }
    void enqueue(SyncTaskKind kind, const std::string& name, bool isFolder) {
        const std::wstring path = wide(name);
        if (taskPending(kind, path)) return;
        if (auto task = makeMemoryOnlySyncTask(kind, path, isFolder)) {
            bindings_.tasks.enqueue(*task);
            if (pending_) pending_->push_back(*task);
        }
    }

    // The cloud renamed the item within this folder.
    bool renamedInCloud(const std::string& name, const CloudItem& cloud, const SyncRootItem& item) {
        if (taskPending(SyncTaskKind::Rename, wide(name))) return false;  // the local name wins
        if (!isSinglePathComponent(cloud.name)) return false;  // a name no local item can have
        if (names_.present.count(cloud.name)) return false;  // taken here: the next listing decides
        if (!moveInStore(name, cloud.name)) return false;
        LogStatementA(INF) << "云端已重命名: " << pathOf(name).string() << " -> " << cloud.name << std::endl;
        // Local changes waiting to be saved follow the item to its new name.
        if (item.isFile() && !item.inSync) enqueue(SyncTaskKind::Update, cloud.name, false);
        return true;
    }

    // A changed time with the same size, on a file this client renamed: whether the cloud
    // still holds the version of the local content (the rename stamped the new time), by the
    // object name of the item's details.
    bool onlyRenamedHere(const CloudItem& cloud, const SyncRootItem& item, std::int64_t localSize) {
        const std::string id = wideToUtf8(item.cloudId);
        ContentVersions& versions = ContentVersions::instance();
        if (cloud.fileSize != localSize || !versions.renamedHere(id)) return false;
        const std::optional<std::string> version = versions.version(id);
        if (!version) {
            // Fetched by an earlier run: with no local bytes, nothing here can be an old version.
            return item.inSync && !item.hydrated && !item.partlyLocal;
        }
        try {
            const nlohmann::json detail = bindings_.service().getCloudBookDetail(id);
            return detail.is_object() && detail.value("fileUrl", std::string()) == *version;
        } catch (const std::exception&) {
            return false;  // no detail, or one of another shape: taken for a new version
        }
    }

    // A file of the listing whose content may have changed in the cloud.
    void changedInCloud(const std::string& name, const CloudItem& cloud, const SyncRootItem& item) {
        const std::int64_t modifiedMs = nanoseconds(item.status.st_mtim) / 1000000;
        if (!item.inSync) {
            const bool cloudMoved = item.syncedModifiedNs
                                        ? cloud.fileSize != *item.syncedSize ||
                                              (cloud.lastModified && *cloud.lastModified != *item.syncedModifiedNs / 1000000)
                                        : cloud.lastModified && *cloud.lastModified > modifiedMs;
            if (cloudMoved && !(item.syncedSize && onlyRenamedHere(cloud, item, *item.syncedSize))) {
                keepAsConflictCopy(name, item);
            } else {
                enqueue(SyncTaskKind::Update, name, false);  // its changes are on their way
            }
            return;
        }
        const bool sizeChanged = cloud.fileSize != item.status.st_size;
        const bool timeChanged = cloud.lastModified && *cloud.lastModified != modifiedMs;
        if (!sizeChanged && !timeChanged) return;
        if (!sizeChanged && onlyRenamedHere(cloud, item, item.status.st_size)) {
            // This client's rename stamped the time: the content is still the cloud's version.
            setSyncRootItemModified(pathOf(name), *cloud.lastModified * 1000000);
            ContentVersions::instance().forgetRenamed(wideToUtf8(item.cloudId));
            return;
        }
        LogStatementA(INF) << "云端已更新: " << pathOf(name).string() << std::endl;
        FileHandle handle = FileHandle::open(pathOf(name), GENERIC_READ | GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
        if (!handle) return;
        if (item.hydrated || item.partlyLocal) {
            // The local bytes are the cloud's older version: the next open reads the new one.
            if (CfDehydratePlaceholder(handle, 0, WholeFile, CF_DEHYDRATE_FLAG_NONE, nullptr) != S_OK) return;
        }
        CF_FS_METADATA metadata;
        metadata.FileSize = cloud.fileSize;
        CfUpdatePlaceholder(handle, &metadata, nullptr, 0, nullptr, 0, CF_UPDATE_FLAG_NONE, nullptr, nullptr);
        if (cloud.lastModified) setSyncRootItemModified(pathOf(name), *cloud.lastModified * 1000000);
        if (item.pinned) {
            // Kept on the device: the new version is fetched at once (not waited for here).
            OVERLAPPED started{};
            CfHydratePlaceholder(handle, 0, WholeFile, CF_HYDRATE_FLAG_NONE, &started);
        }
    }

    // The listing no longer holds the item: deleted in the cloud, or moved to another folder.
    void vanished(const std::string& name, const SyncRootItem& item) {
        const fs::path path = pathOf(name);
        if (item.isFolder()) {
            vanishedFolder(name);
            return;
        }
        if (!item.isFile()) return;
        if (item.inSync && !item.hydrated && !item.partlyLocal) {
            removeFromStore(name);
            return;
        }
        if (item.inSync) {
            trash(name);
            return;
        }
        // Local changes the cloud never had: kept, and saved as a new item.
        LogStatementA(INF) << "云端已删除，本地修改作为新项目上传: " << path.string() << std::endl;
        dropIdentity(name);
        enqueue(SyncTaskKind::Add, name, false);
    }

    void vanishedFolder(const std::string& name) {
        const fs::path path = pathOf(name);
        bool localOnly = false, localContent = false;
        std::vector<fs::path> folders{path};
        while (!folders.empty()) {
            const fs::path folder = folders.back();
            folders.pop_back();
            std::vector<std::string> names;
            if (listSyncRootFolder(folder, &names) != 0) return;  // not known completely: left as it is
            for (const std::string& entry : names) {
                SyncRootItem inner;
                if (readSyncRootItem(folder / entry, &inner) != 0) continue;
                if (inner.hasLocalOnlyContent() || (inner.isFolder() && (!inner.placeholder || inner.cloudId.empty())))
                    localOnly = true;
                if (inner.hasLocalContent()) localContent = true;
                if (inner.isFolder()) folders.push_back(folder / entry);
            }
        }
        if (localOnly) {
            LogStatementA(INF) << "云端已删除的文件夹含本地修改，作为新项目上传: " << path.string() << std::endl;
            dropIdentity(name);
            enqueue(SyncTaskKind::Add, name, true);
        } else if (localContent) {
            trash(name);
        } else {
            removeFromStore(name);
        }
    }

    void removeFromStore(const std::string& name) {
        if (removeSyncRootItem(pathOf(name)) != 0) return;
        LogStatementA(INF) << "云端已删除: " << pathOf(name).string() << std::endl;
        names_.present.erase(name);
    }

    void trash(const std::string& name) {
        const auto trashFolder = userTrashFolder();
        std::error_code ec;
        const auto move = [&](const fs::path& destination) { return moveSyncRootItemOut(pathOf(name), destination); };
        if (!trashFolder || !moveToTrash(name, move, *trashFolder, ec, pathOf(name))) {
            LogStatementA(ERR) << "移到回收站失败: " << pathOf(name).string() << std::endl;
            return;
        }
        LogStatementA(INF) << "云端已删除，移到回收站: " << pathOf(name).string() << std::endl;
        names_.present.erase(name);
    }

    // The local content moves to a conflict copy that is saved as a new item; the name is
    // free for the cloud's item.
    void keepAsConflictCopy(const std::string& name, const SyncRootItem& item) {
        const std::wstring copyName =
            freeConflictCopyName(utf8ToWide(name), std::time(nullptr), [&](const std::wstring& candidate) {
                struct stat st {};
                return statSyncRootItem(folder_ / wideToUtf8(candidate), &st) == 0;
            });
        const std::string copy = wideToUtf8(copyName);
        if (!moveInStore(name, copy)) return;
        if (item.placeholder) {
            dropIdentity(copy);
        } else {
            ConvertToPlaceholder(wide(copy), L"");
        }
        enqueue(SyncTaskKind::Add, copy, false);
        LogStatement(INF) << L"冲突副本: " << wide(copy) << std::endl;
        showNotification(conflictCopyNotice(wide(copy)));
    }

    ProviderBindings& bindings_;
    const fs::path folder_;
    const std::int64_t askedAtNs_;
    const bool topLevel_;
    ReconciledNames names_;
    std::optional<std::vector<SyncTask>> pending_;
};

}  // namespace

ReconciledNames reconcileListing(ProviderBindings& bindings, const fs::path& folder, const std::vector<CloudItem>& items,
                                 std::unordered_set<std::string> present, std::int64_t askedAtNs, bool topLevel) {
    return Reconciliation(bindings, folder, std::move(present), askedAtNs, topLevel).run(items);
}

}  // namespace skyfold
