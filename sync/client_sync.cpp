#include "sync/client_sync.h"

#include <algorithm>
#include <cstdlib>

#include "cloud/cloud_api.h"
#include "platform/cloudfiles/cloud_files.h"
#include "platform/known_folders.h"
#include "platform/signals.h"
#include "shell/notifications.h"
#include "sync/provider_sync_services.h"
#include "sync/sync_engine.h"
#include "sync/trash.h"
#include "core/wide_path.h"

namespace skyfold {
namespace {

// Removes the filter's listener when the loop ends, however it ends.
struct FolderListenerScope {
    explicit FolderListenerScope(SyncEngine& engine) {
        setFolderCreatedListener([&engine](const std::filesystem::path& folder) { engine.watcher().watchFolder(folder); });
    }
    ~FolderListenerScope() { setFolderCreatedListener({}); }
};

// SKYFOLD_LONGEST_RETRY_PAUSE_MS (milliseconds, at least 1) caps the pause before the service
// is asked again after it could not be reached; the first pause is 1 s or that cap if shorter.
SyncTimings timingsFromEnvironment() {
    SyncTimings timings;
    if (const char* value = std::getenv("SKYFOLD_LONGEST_RETRY_PAUSE_MS")) {
        char* end = nullptr;
        const long long ms = std::strtoll(value, &end, 10);
        if (end != value && *end == '\0' && ms >= 1) {
            timings.longestServicePause = std::chrono::milliseconds(ms);
            timings.firstServicePause = std::min(timings.firstServicePause, timings.longestServicePause);
        }
    }
    return timings;
}

}  // namespace

void runWatchAndWait(CloudApi& cloud, std::atomic<bool>& stopRequested, const std::wstring& syncRootPath, SyncActivity& activity) {
    installStopSignalHandlers(stopRequested);
    // Lives as long as the process: filter callbacks may still reach the cloud client.
    static ProviderSyncServices* services = new ProviderSyncServices(
        cloud, [](const std::wstring& text) { showFileNotification(text); }, syncRootPath);
    const std::filesystem::path trash = userTrashFolder().value_or(applicationFolder() / "Trash");
    SyncEngine engine(*services, TaskQueue::instance(), widePath(syncRootPath), trash, stopRequested, activity,
                      timingsFromEnvironment());
    FolderListenerScope listener(engine);
    engine.runWatchAndWait();
}

}  // namespace skyfold
