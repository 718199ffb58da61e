#include "sync/client_sync.h"

#include <cstdint>

#include "cloud/cloud_api.h"
#include "host/shared_state.h"
#include "log/log_statement.h"
#include "platform/cloudfiles/cloud_files.h"
#include "platform/cloudfiles/file_handle.h"
#include "platform/known_folders.h"
#include "platform/signals.h"
#include "provider/placeholders.h"
#include "shell/notifications.h"
#include "sync/cloud_sync_services.h"
#include "sync/sync_engine.h"
#include "sync/trash.h"
#include "sync/wide_path.h"

namespace skyfold {
namespace {

constexpr std::int64_t WholeFile = 0x7FFFFFFFFFFFFFFF;

// Placeholders through the provider and the filter; the cloud through CloudApi.
class ClientSyncServices : public CloudSyncServices {
public:
    ClientSyncServices() : CloudSyncServices(CloudApi::instance(), [](const std::wstring& text) { skyfold::showNotification(text); }) {}

    std::wstring getPlaceholderCloudId(const std::wstring& path) override { return skyfold::getPlaceholderCloudId(path); }
    bool isPlaceholder(const std::wstring& path) override { return skyfold::isPlaceholder(path); }
    void ConvertToPlaceholder(const std::wstring& path, const std::wstring& cloudId) override {
        skyfold::ConvertToPlaceholder(path, cloudId);
    }
    void setPlaceholderIdentity(const std::wstring& path, const std::wstring& cloudId) override {
        skyfold::setPlaceholderIdentity(path, cloudId);
    }
    void UpdateDirPlaceholder(const std::wstring& path, const std::wstring& cloudId) override {
        skyfold::UpdateDirPlaceholder(path, cloudId);
    }
    void hydratePlaceholder(const std::wstring& path) override {
        FileHandle handle = FileHandle::open(widePath(path), 0, FILE_SHARE_READ, OPEN_EXISTING, 0);
        if (handle) CfHydratePlaceholder(handle, 0, WholeFile, CF_HYDRATE_FLAG_NONE, nullptr);
    }
    void dehydratePlaceholder(const std::wstring& path) override {
        FileHandle handle = FileHandle::open(widePath(path), 0, FILE_SHARE_READ, OPEN_EXISTING, 0);
        if (handle) CfDehydratePlaceholder(handle, 0, WholeFile, CF_DEHYDRATE_FLAG_NONE, nullptr);
    }
    std::uint32_t enableOnDemandPopulation(const std::wstring& folder) override {
        FileHandle handle = FileHandle::open(widePath(folder), GENERIC_READ | GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                                             FILE_FLAG_BACKUP_SEMANTICS);
        if (!handle) return handle.error();
        CfUpdatePlaceholder(handle, nullptr, nullptr, 0, nullptr, 0, CF_UPDATE_FLAG_ENABLE_ON_DEMAND_POPULATION,
                            nullptr, nullptr);
        return 0;
    }
};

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
    static ClientSyncServices* services = new ClientSyncServices();  // lives as long as the process
    std::filesystem::path trash = userTrashFolder().value_or(applicationFolder() / "Trash");
    SyncEngine engine(*services, TaskQueue::instance(), widePath(syncRootPath()), trash, stopRequested);
    FolderListenerScope listener(engine);
    engine.runWatchAndWait();
}

}  // namespace skyfold
