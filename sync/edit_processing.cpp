// Local edits of cloud files: noticing them, queueing their Update once the writing has
// settled, and keeping local content as a conflict copy when the cloud moved on meanwhile.
#include <cstdio>
#include <ctime>

#include "log/log_statement.h"
#include "core/conflict_copy.h"
#include "sync/sync_engine.h"
#include "core/wide_path.h"

namespace skyfold {

void SyncEngine::onContentChanged(const std::wstring& path) {
    const std::optional<LocalItem> item = services_.localItem(path);
    if (!item || item->isFolder) return;
    if (!item->placeholder) {
        onItemAdded(path);  // an ordinary file: a new one, or one still waiting as new
        return;
    }
    // A placeholder without identity waits for its add task, which hashes what is there when
    // it runs; one in sync has nothing new.
    if (item->cloudId.empty() || item->inSync) return;
    MutexLock lock(pendingMu_);
    pendingCopies_.insert(path);
}

bool SyncEngine::queueUpdateIfEdited(const std::wstring& path) {
    const std::optional<LocalItem> item = services_.localItem(path);
    if (!item || !item->placeholder || item->isFolder || item->cloudId.empty()) return false;
    if (item->inSync) return true;
    for (const SyncTask& pending : queue_.pendingTasks())
        if (pending.kind == static_cast<std::uint8_t>(SyncTaskKind::Update) && pending.pathText() == path) return true;
    auto task = makeMemoryOnlySyncTask(SyncTaskKind::Update, path, false);
    if (!task) return true;
    LogStatement(INF) << L"上传新版本: " << path << std::endl;
    queue_.enqueue(*task);
    return true;
}

void SyncEngine::keepAsConflictCopy(const std::wstring& path) {
    const std::filesystem::path original = widePath(path);
    const std::time_t now = static_cast<std::time_t>(services_.currentTimeMillis() / 1000);
    const std::wstring copyName = freeConflictCopyName(pathWide(original.filename()), now, [&](const std::wstring& name) {
        struct stat st{};
        return services_.itemStatus(pathWide(original.parent_path() / widePath(name)), &st) == 0;
    });
    const std::wstring copy = pathWide(original.parent_path() / widePath(copyName));
    // Moved where this process reaches the items: no rename of a cloud item reaches the cloud.
    if (services_.moveItem(path, copy) != 0) {
        LogStatement(ERR) << L"无法保存冲突副本: " << path << std::endl;
        return;
    }
    services_.dropIdentity(copy);
    LogStatement(INF) << L"冲突副本: " << copy << std::endl;
    if (auto add = makeMemoryOnlySyncTask(SyncTaskKind::Add, copy, false)) queue_.enqueue(*add);
    // The folder is listed again: the original name comes back as the cloud's version.
    const std::wstring folder = pathWide(original.parent_path());
    services_.UpdateDirPlaceholder(folder, services_.getPlaceholderCloudId(folder));
    showTrayMessage(conflictCopyNotice(copy));
}

}  // namespace skyfold
