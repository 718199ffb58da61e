// The change callback, new items, the refusal of items outside the top-level folders and the
// copy-completion thread.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <iomanip>
#include <thread>

#include "core/sync_root.h"
#include "log/log_statement.h"
#include "platform/console.h"
#include "core/document_types.h"
#include "sync/sync_engine.h"
#include "sync/top_level_folder.h"
#include "core/trash.h"
#include "core/wide_path.h"

namespace skyfold {
namespace {

constexpr const wchar_t* RootRefusal = L"禁止在跟目录创建文件";

// The file's last-write time in nanoseconds; nullopt when it cannot be read.
std::optional<std::int64_t> writeTime(SyncServices& services, const std::wstring& path) {
    struct stat st{};
    if (services.itemStatus(path, &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Whether the item lies in a top-level folder once links are followed where this process
// reaches the tree. An item whose place cannot be told is not in one; a sync root whose place
// cannot be told throws std::filesystem::filesystem_error.
bool inTopLevelFolder(SyncServices& services, const std::filesystem::path& syncRoot, const std::wstring& item) {
    const std::filesystem::path rootLocation = services.itemLocation(pathWide(syncRoot));
    std::filesystem::path location;
    try {
        location = services.itemLocation(item);
    } catch (const std::filesystem::filesystem_error&) {
        return false;
    }
    return locationInTopLevelFolder(rootLocation, location);
}

// Calls `visit` with every item below `folder` (its sync root path and its status), a folder
// before what it holds; links are not followed. A folder that cannot be read is passed over.
void forEachItemBelow(SyncServices& services, const std::wstring& folder,
                      const std::function<void(const std::wstring&, const struct stat&)>& visit) {
    std::vector<std::wstring> folders{folder};
    while (!folders.empty()) {
        const std::filesystem::path at = widePath(folders.back());
        folders.pop_back();
        std::vector<std::string> names;
        if (services.itemNames(pathWide(at), &names) != 0) continue;
        std::sort(names.begin(), names.end());
        // Visited in name order; a folder's content follows the folder itself.
        for (auto name = names.rbegin(); name != names.rend(); ++name) {
            const std::wstring item = pathWide(at / *name);
            struct stat st{};
            if (services.itemStatus(item, &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) folders.push_back(item);
        }
        for (const std::string& name : names) {
            const std::wstring item = pathWide(at / name);
            struct stat st{};
            if (services.itemStatus(item, &st) == 0) visit(item, st);
        }
    }
}

}  // namespace

SyncEngine::SyncEngine(SyncServices& services, TaskQueue& queue, std::filesystem::path syncRoot,
                       std::filesystem::path trashFolder, std::atomic<bool>& stop, SyncActivity& activity,
                       SyncTimings timings)
    : services_(services),
      queue_(queue),
      syncRoot_(syncRoot.lexically_normal()),
      trashFolder_(std::move(trashFolder)),
      stop_(stop),
      activity_(activity),
      timings_(timings),
      settle_(timings.writeSettle),
      storagePause_(timings.firstServicePause) {
    // A run that ended (or was killed) between a save and the identity it gave the file left
    // the upload in the task file: its item may already be in the cloud. Workers drop a task
    // only when done, so the tasks under way were the first ones they could take, and an
    // earlier run had at most MaxParallelTasks of them.
    for (const SyncTask& task : queue_.firstRunnable(MaxParallelTasks))
        if (task.kind == static_cast<std::uint8_t>(SyncTaskKind::Add)) uncertainSaves_.emplace(task.pathText(), UncertainSave{});
    // Deletes first: they look at the renames left with them to tell a move from a delete.
    settleDeleteIntents();
    settleRenameIntents();
}

bool SyncEngine::holdsItem(const std::wstring& path, std::uint64_t inode, const std::string& cloudId) {
    struct stat st {};
    return services_.itemStatus(path, &st) == 0 && st.st_ino == inode &&
           wideToUtf8(services_.getPlaceholderCloudId(path)) == cloudId;
}

std::optional<std::wstring> SyncEngine::movedTo(const std::vector<RenameIntent>& renames, const std::wstring& from,
                                                std::uint64_t inode, const std::string& cloudId) {
    // Renames of the item from where it was, followed as far as the intents go: an item
    // moved twice before the kill has an intent for each step.
    std::wstring at = from;
    for (std::size_t steps = 0; steps < renames.size(); ++steps) {
        const auto next = std::find_if(renames.begin(), renames.end(), [&](const RenameIntent& r) {
            return r.fromEarlierRun && r.from == at && r.inode == inode && r.cloudId == cloudId;
        });
        if (next == renames.end()) return std::nullopt;
        at = next->to;
        if (holdsItem(at, inode, cloudId)) return at;
    }
    return std::nullopt;
}

void SyncEngine::settleDeleteIntents() {
    const auto offMount = services_.keepThreadOffMount();
    const std::vector<SyncTask> pending = queue_.pendingTasks();
    const bool rootSeen = syncRootSeen();
    const std::vector<RenameIntent> renames = queue_.renameIntents();
    for (const TaskQueue::DeleteIntent& intent : queue_.deleteIntents()) {
        if (!intent.fromEarlierRun) continue;  // noted by this run: its completion queues it
        const std::wstring path = intent.task.pathText();
        const std::string cloudId = intent.task.cloudIdText();
        const bool queued = std::any_of(pending.begin(), pending.end(), [&](const SyncTask& task) {
            return task.kind == static_cast<std::uint8_t>(SyncTaskKind::Delete) && task.pathText() == path &&
                   task.cloudIdText() == cloudId;
        });
        if (queued || holdsItem(path, intent.inode, cloudId)) {
            queue_.dropDeleteIntent(path);
            continue;
        }
        // Not deleted but moved: the removal failed and the item was renamed before the run
        // ended, ahead of the rename's completion (which would have dropped this intent).
        if (const auto to = movedTo(renames, path, intent.inode, cloudId)) {
            LogStatement(INF) << L"上次运行中已移到 " << *to << L"，不删除: " << path << std::endl;
            queue_.dropDeleteIntent(path);
            continue;
        }
        // Neither seen as gone nor as there (the root not connected, the store not readable):
        // the intent waits for a start that can tell.
        struct stat st {};
        const int lookup = services_.itemStatus(path, &st);
        const bool present = lookup == 0;  // another item now
        if (!present && (lookup != ENOENT || !rootSeen)) continue;
        LogStatement(INF) << L"上次运行已在本地删除，补发云端删除: " << path << std::endl;
        queue_.enqueue(intent.task);  // drops the intent
    }
}

bool SyncEngine::syncRootSeen() {
    // A root that is not connected is an empty folder where the mount should be: every item
    // looks missing there, and whether one was deleted or moved cannot be told.
    return services_.isPlaceholder(pathWide(syncRoot_));
}

void SyncEngine::settleRenameIntents() {
    const auto offMount = services_.keepThreadOffMount();
    if (!syncRootSeen()) return;  // the intents wait for a start that can see the items
    const std::vector<SyncTask> pending = queue_.pendingTasks();
    for (const RenameIntent& intent : queue_.renameIntents()) {
        if (!intent.fromEarlierRun) continue;  // noted by this run: its completion pushes it
        const bool queued = std::any_of(pending.begin(), pending.end(), [&](const SyncTask& task) {
            return task.kind == static_cast<std::uint8_t>(SyncTaskKind::Rename) && task.pathText() == intent.to;
        });
        // At the new name as it was: the rename happened and its push may not have. Anywhere
        // else (still at the old name, moved on, gone) there is nothing of this rename to
        // push: a later rename's intent or task, or a delete's, covers what happened next.
        if (queued || !holdsItem(intent.to, intent.inode, intent.cloudId)) {
            queue_.dropRenameIntent(intent.from, intent.to);
            continue;
        }
        LogStatement(INF) << L"上次运行已在本地重命名，补发云端重命名: " << intent.from << L" -> " << intent.to << std::endl;
        if (auto task = makeMemoryOnlySyncTask(SyncTaskKind::Rename, intent.to, intent.isDirectory)) {
            queue_.enqueue(*task);  // drops the intent
        } else {
            queue_.dropRenameIntent(intent.from, intent.to);
        }
    }
}

bool SyncEngine::sleepUnlessStopped(std::chrono::milliseconds period) {
    const auto until = std::chrono::steady_clock::now() + period;
    while (!stop_.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
    }
    return false;
}

bool SyncEngine::isTopLevelFolderItself(const std::filesystem::path& path) const {
    const std::filesystem::path normal = path.lexically_normal();
    if (normal == syncRoot_) return true;
    for (const std::wstring& name : TopLevelFolderNames)
        if (normal == syncRoot_ / widePath(name)) return true;
    return false;
}

void SyncEngine::onLocalChanges(std::vector<FileChangeInfo>& batch) {
    const auto offMount = services_.keepThreadOffMount();
    for (const FileChangeInfo& change : batch) {
        switch (change.action) {
            case FileOpenedForWriting:
                settle_.opened(change.path);
                break;
            case FileClosedAfterWriting:
                settle_.closed(change.path);
                onContentChanged(change.path);  // a cloud file written through: a new version
                break;
            case FILE_ACTION_REMOVED:
            case FILE_ACTION_RENAMED_OLD_NAME:
                settle_.forget(change.path);
                break;
            case ChangesLost:
                rescanForNewItems();
                break;
            case FILE_ACTION_ADDED:
                onItemAdded(change.path);
                break;
            case FILE_ACTION_RENAMED_NEW_NAME:
                // A name that arrives by rename (moved in from outside, a download or an editor
                // finishing its temporary file) is new unless it is already a placeholder.
                // A cloud file replaced this way (an editor saving) has new content.
                if (!services_.isPlaceholder(change.path)) onItemAdded(change.path);
                else onContentChanged(change.path);
                break;
            case FILE_ACTION_MODIFIED: {
                struct stat st{};
                if (services_.itemStatus(change.path, &st) != 0 || !S_ISREG(st.st_mode)) break;
                const std::string pin = services_.pinState(change.path);
                if (pin == "pinned") {
                    consolePrintf(L"Hydrating file %ls\n", change.path.c_str());
                    services_.hydratePlaceholder(change.path);
                } else if (pin == "unpinned") {
                    consolePrintf(L"Dehydrating file %ls\n", change.path.c_str());
                    services_.dehydratePlaceholder(change.path);
                }
                onContentChanged(change.path);
                break;
            }
            default:
                break;
        }
    }
}

void SyncEngine::onItemAdded(const std::wstring& wpath) {
    // A download or an editor's work file (or anything inside a hidden folder): left alone
    // while it exists, wherever it is. Renamed to its final name, it arrives as a new item.
    const std::filesystem::path path = widePath(wpath);
    for (const std::filesystem::path& part : path.lexically_relative(syncRoot_))
        if (isTemporaryName(pathWide(part))) return;
    // Where the item lies is resolved where this process reaches the tree (links included).
    if (!inTopLevelFolder(services_, syncRoot_, wpath)) {
        refuseItem(wpath);
        return;
    }
    // The top-level folders are the cloud's own; they are never created as new items.
    if (isTopLevelFolderItself(path)) return;
    // Already known to the cloud. The identity is asked of placeholders only: a new file is an
    // ordinary item, and asking it for one is a failure that would be logged as an error.
    const bool placeholder = services_.isPlaceholder(wpath);
    if (placeholder && !services_.getPlaceholderCloudId(wpath).empty()) return;

    struct stat status{};
    const int statusError = services_.itemStatus(wpath, &status);
    if (statusError != 0 && statusError != ENOENT)
        throw std::filesystem::filesystem_error("status", path, std::error_code(statusError, std::generic_category()));
    if (statusError != 0 || !S_ISDIR(status.st_mode)) {
        MutexLock lock(pendingMu_);
        // Converted and queued meanwhile (its writer was done before this change arrived).
        if (services_.isPlaceholder(wpath)) return;
        pendingCopies_.insert(wpath);
        return;
    }
    // Converted and queued already (its add event and a scan of its parent can both report it).
    if (placeholder) return;
    auto task = makeSyncTask(SyncTaskKind::Add, wpath, true);
    if (!task) {
        reportPathTooLong(wpath);
        return;
    }
    services_.ConvertToPlaceholder(wpath, L"");
    LogStatement(INF) << L"上传文件: " << wpath << std::endl;
    queue_.enqueue(*task);
}

void SyncEngine::refuseItem(const std::wstring& wpath) {
    LogStatement(INF) << RootRefusal << std::quoted(wpath) << std::endl;
    showTrayMessage(RootRefusal);
    // The entry directly below the sync root that holds the item goes to the trash with all it
    // contains. The sync root and the top-level folders themselves are never removed.
    std::optional<std::filesystem::path> located;
    try {
        located = entryBelowSyncRootLocation(services_.itemLocation(pathWide(syncRoot_)), services_.itemLocation(wpath));
    } catch (const std::filesystem::filesystem_error&) {
        return;  // where it lies cannot be told: left alone
    }
    if (!located) return;
    const std::filesystem::path entry = syncRoot_ / located->filename();
    if (isTopLevelFolderItself(entry)) return;
    std::error_code ec;
    const std::wstring entryWide = pathWide(entry);
    if (services_.trashItem(entryWide, trashFolder_, ec)) return;
    if (ec == std::errc::no_such_file_or_directory) return;
    LogStatement(ERR) << L"移到回收站失败: " << entryWide << L" " << utf8ToWide(ec.message()) << std::endl;
}

void SyncEngine::rescanForNewItems() {
    // Changes were lost: whatever below the sync root is not a placeholder yet is new.
    // The tree is read where this process reaches it; each entry keeps its sync root path.
    std::vector<std::wstring> found;
    forEachItemBelow(services_, pathWide(syncRoot_), [&](const std::wstring& item, const struct stat&) {
        if (!services_.isPlaceholder(item)) found.push_back(item);
    });
    for (const std::wstring& item : found) {
        struct stat st{};
        if (services_.itemStatus(item, &st) == 0) onItemAdded(item);
    }
}

std::vector<std::wstring> SyncEngine::pendingCopies() const {
    MutexLock lock(pendingMu_);
    return {pendingCopies_.begin(), pendingCopies_.end()};
}

void SyncEngine::copyCompletionPass() {
    std::vector<std::wstring> complete;
    {
        MutexLock lock(pendingMu_);
        // Files completed through their writer's close are no longer pending.
        std::erase_if(lastSeenWriteTimes_,
                      [&](const auto& seen) REQUIRES(pendingMu_) { return pendingCopies_.count(seen.first) == 0; });
        for (auto it = pendingCopies_.begin(); it != pendingCopies_.end();) {
            const auto stamp = writeTime(services_, *it);
            if (!stamp) {
                // Gone (deleted, or renamed away: the new name comes as its own event).
                lastSeenWriteTimes_.erase(*it);
                it = pendingCopies_.erase(it);
                continue;
            }
            auto seen = lastSeenWriteTimes_.find(*it);
            if (seen != lastSeenWriteTimes_.end() && seen->second == *stamp) {
                complete.push_back(*it);
                lastSeenWriteTimes_.erase(seen);
                it = pendingCopies_.erase(it);
            } else {
                lastSeenWriteTimes_[*it] = *stamp;
                ++it;
            }
        }
    }
    for (const std::wstring& path : complete) {
        LogStatement(INF) << L"文件拷贝完成: " << path << std::endl;
        try {
            if (!queueUpdateIfEdited(path)) checkAndQueueUpload(path);
        } catch (const std::exception& e) {
            LogStatement(ERR) << L"checkAndQueueUpload 异常: " << path << L" " << utf8ToWide(e.what()) << std::endl;
        }
    }
}

void SyncEngine::resumeQueueWhenServiceAnswers() {
    if (!queue_.isPausedForService()) {
        answersAtQueuePause_.reset();
        return;
    }
    const std::uint64_t answers = services_.serviceAnswers();
    if (!answersAtQueuePause_) {
        answersAtQueuePause_ = answers;
        queueReturn_.reset();
        return;
    }
    if (answers != *answersAtQueuePause_ || queueReturn_.cameBack(services_)) {
        answersAtQueuePause_.reset();
        queue_.resumeNow();
    }
}

void SyncEngine::queueUnsavedItems() {
    // Tasks already under way count as queued: their items get their identity when they end.
    const std::vector<std::wstring> addPaths = queue_.queuedAddPaths();
    const std::set<std::wstring> queued(addPaths.begin(), addPaths.end());
    for (const std::wstring& top : TopLevelFolderNames) {
        // Read where this process reaches the tree; each entry keeps its sync root path.
        const std::filesystem::path folder = syncRoot_ / widePath(top);
        forEachItemBelow(services_, pathWide(folder), [&](const std::wstring& item, const struct stat& status) {
            const bool placeholder = services_.isPlaceholder(item);
            if (placeholder && queueUpdateIfEdited(item)) return;  // a cloud file, its edits queued
            if (placeholder && !services_.getPlaceholderCloudId(item).empty()) return;
            if (queued.count(item)) return;
            LogStatement(INF) << L"未上传的项目，重新加入: " << item << std::endl;
            if (!S_ISDIR(status.st_mode)) {
                // A converted file was complete: the run that converted it may have saved it
                // before it ended, so its upload first looks for that item in the cloud.
                if (placeholder) keepUncertainSave(item, UncertainSave{});
                MutexLock lock(pendingMu_);
                pendingCopies_.insert(item);
                if (placeholder) requeuedAtStart_.insert(item);
                return;
            }
            if (!placeholder) {
                onItemAdded(item);
                return;
            }
            if (auto task = makeSyncTask(SyncTaskKind::Add, item, true)) queue_.enqueue(*task);
        });
    }
}

SyncEngine::SettledCopy SyncEngine::settledCopyState(const std::wstring& wpath) {
    const std::filesystem::path path = widePath(wpath);
    for (const std::filesystem::path& part : path.lexically_relative(syncRoot_))
        if (isTemporaryName(pathWide(part))) return SettledCopy::NotNew;
    // Items outside the top-level folders, links and folders take the way of their change.
    if (isTopLevelFolderItself(path) ||
        !inTopLevelFolder(services_, syncRoot_, wpath))
        return SettledCopy::NotNew;
    struct stat status{};
    if (services_.itemStatus(wpath, &status) != 0 || !S_ISREG(status.st_mode)) return SettledCopy::NotNew;
    // A placeholder is queued already, or a cloud file edited in place.
    if (services_.isPlaceholder(wpath)) return SettledCopy::NotNew;
    // The file's add task needs its folder known to the cloud, or about to be: a new folder
    // whose own change has not been handled yet is waited for.
    const std::filesystem::path parent = path.parent_path();
    if (!isTopLevelFolderItself(parent) && !services_.isPlaceholder(pathWide(parent))) return SettledCopy::ParentNotKnown;
    return SettledCopy::Complete;
}

void SyncEngine::completeSettledCopies() {
    // About as long as the next batch of changes may take to bring the file's new folder.
    constexpr int ParentRetries = 50;
    const auto parentRetryDelay = std::max(timings_.batchPeriod / 10, std::chrono::milliseconds(20));
    for (const WriteSettle::Settled& settled : settle_.takeSettled()) {
        try {
            switch (settledCopyState(settled.path)) {
                case SettledCopy::NotNew:
                    // A cloud file whose writer is done: its new version is queued now.
                    if (services_.isPlaceholder(settled.path) && queueUpdateIfEdited(settled.path)) {
                        {
                            MutexLock lock(pendingMu_);
                            pendingCopies_.erase(settled.path);
                        }
                        lastSeenWriteTimes_.erase(settled.path);
                    }
                    break;
                case SettledCopy::ParentNotKnown:
                    if (settled.retries < ParentRetries) settle_.retry(settled, parentRetryDelay);
                    break;
                case SettledCopy::Complete: {
                    {
                        MutexLock lock(pendingMu_);
                        pendingCopies_.erase(settled.path);
                    }
                    lastSeenWriteTimes_.erase(settled.path);
                    LogStatement(INF) << L"文件拷贝完成: " << settled.path << std::endl;
                    checkAndQueueUpload(settled.path);
                    break;
                }
            }
        } catch (const std::exception& e) {
            LogStatement(ERR) << L"checkAndQueueUpload 异常: " << settled.path << L" " << utf8ToWide(e.what()) << std::endl;
        }
    }
}

void SyncEngine::runCopyCompletion() {
    const auto offMount = services_.keepThreadOffMount();
    auto nextPass = std::chrono::steady_clock::now() + timings_.copyPass;
    while (!stop_.load()) {
        // Files whose writers are done go on at once; the others wait for the next pass.
        settle_.waitUntil(nextPass, stop_);
        if (stop_.load()) break;
        completeSettledCopies();
        if (std::chrono::steady_clock::now() < nextPass) continue;
        copyCompletionPass();
        recheckStorageWaiters();
        resumeQueueWhenServiceAnswers();
        nextPass = std::chrono::steady_clock::now() + timings_.copyPass;
    }
}

}  // namespace skyfold
