#include "sync/client_sync.h"

#include "cloud/cloud_api.h"
#include "host/shared_state.h"
#include "platform/cloudfiles/cloud_files.h"
#include "platform/known_folders.h"
#include "platform/signals.h"
#include "shell/notifications.h"
#include "sync/provider_sync_services.h"
#include "sync/sync_engine.h"
#include "sync/trash.h"
#include "sync/wide_path.h"

namespace skyfold {
namespace {

// Removes the filter's listener when the loop ends, however it ends.
struct FolderListenerScope {
    explicit FolderListenerScope(SyncEngine& engine) {
        setFolderCreatedListener([&engine](const std::filesystem::path& folder) { engine.watcher().watchFolder(folder); });
    }
    ~FolderListenerScope() { setFolderCreatedListener({}); }
};

}  // namespace

void runWatchAndWait() {
    installStopSignalHandlers(stopRequested);
    // Lives as long as the process: filter callbacks may still reach the cloud client.
    static ProviderSyncServices* services = new ProviderSyncServices(
        CloudApi::instance(), [](const std::wstring& text) { showFileNotification(text); });
    const std::filesystem::path trash = userTrashFolder().value_or(applicationFolder() / "Trash");
    SyncEngine engine(*services, TaskQueue::instance(), widePath(syncRootPath()), trash, stopRequested);
    FolderListenerScope listener(engine);
    engine.runWatchAndWait();
}

}  // namespace skyfold
