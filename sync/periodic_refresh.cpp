// The periodic refresh: folders are marked for population again about once a minute when
// idle, so cloud-side changes show the next time a folder is opened.
#include <filesystem>

#include "log/log_statement.h"
#include "sync/sync_engine.h"
#include "core/wide_path.h"

namespace skyfold {

void SyncEngine::runPeriodicRefresh() {
    const auto offMount = services_.keepThreadOffMount();
    while (!stop_.load()) {
        if (!sleepUnlessStopped(timings_.refreshCheck)) break;
        periodicRefreshCheck();
        sweepLateCopies();
    }
}

void SyncEngine::periodicRefreshCheck() {
    if (activity_.busyFlags() != 0) return;
    const std::int64_t now = services_.currentTimeMillis();
    if (now - lastRefresh_.load() <= timings_.refreshInterval.count()) return;
    lastRefresh_.store(now);
    activity_.markRefreshPending();
    LogStatement(INF) << L"定时刷新线程执行" << std::endl;
    const std::wstring root = pathWide(syncRoot_);
    services_.UpdateDirPlaceholder(root, L"0");
    refreshFolderPopulation(root);
    services_.residueUserStorage();
}

void SyncEngine::refreshFolderPopulation(const std::wstring& folder) {
    if (!services_.userInfoLoaded()) return;
    // Only entries already there are listed (where this process reaches them): the listing
    // itself never asks the provider for a folder's contents.
    std::vector<std::string> names;
    if (services_.itemNames(folder, &names) != 0) return;
    for (const std::string& name : names) {
        const std::wstring sub = pathWide(widePath(folder) / name);
        struct stat st{};
        if (services_.itemStatus(sub, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        refreshFolderPopulation(sub);  // depth first: the deepest folders are updated first
        const std::uint32_t error = services_.markForRelisting(sub);
        if (error != 0) LogStatement(INF) << L"无法打开文件:" << sub << L"err code:" << error << std::endl;
    }
}

}  // namespace skyfold
