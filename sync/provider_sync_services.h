// SyncServices complete: the cloud through a CloudApi, placeholders through the provider's
// placeholder operations and the cloud-files filter (hydrate, dehydrate, folder population).
// Threads: any (see SyncServices).
#pragma once

#include "sync/cloud_sync_services.h"

namespace skyfold {

class ProviderSyncServices : public CloudSyncServices {
public:
    // `syncRoot`: the connected sync root, whose own identity is never changed.
    ProviderSyncServices(CloudApi& api, Notifier notify, std::wstring syncRoot);

    std::wstring getPlaceholderCloudId(const std::wstring& path) override;
    bool isPlaceholder(const std::wstring& path) override;
    void ConvertToPlaceholder(const std::wstring& path, const std::wstring& cloudId) override;
    void setPlaceholderIdentity(const std::wstring& path, const std::wstring& cloudId) override;
    void UpdateDirPlaceholder(const std::wstring& path, const std::wstring& cloudId) override;
    void hydratePlaceholder(const std::wstring& path) override;
    void dehydratePlaceholder(const std::wstring& path) override;
    std::uint32_t markForRelisting(const std::wstring& folder) override;
    std::optional<LocalItem> localItem(const std::wstring& path) override;
    bool markSaved(const std::wstring& path, const std::wstring& cloudId, std::int64_t savedMs,
                   const LocalItem& uploaded) override;

    // Items below the connected sync root are reached through the filter's store; other
    // paths (or a sync root not connected) as they are.
    int itemStatus(const std::wstring& path, struct stat* st) override;
    int itemNames(const std::wstring& folder, std::vector<std::string>* names) override;
    UniqueFd openItem(const std::wstring& path, int* error) override;
    int moveItem(const std::wstring& from, const std::wstring& to) override;
    std::optional<std::filesystem::path> trashItem(const std::wstring& path, const std::filesystem::path& trashFolder,
                                                   std::error_code& error) override;
    std::filesystem::path itemLocation(const std::wstring& path) override;
    std::string pinState(const std::wstring& path) override;
    std::shared_ptr<void> keepThreadOffMount() override;
    // The filter's feed of what programs change through the mount.
    std::unique_ptr<LocalChangeSource> watchLocalChanges(const std::wstring& syncRoot) override;

private:
    const std::wstring syncRoot_;
};

}  // namespace skyfold
