// The cloud half of SyncServices bound to the process's CloudApi, with the user notification
// passed in (the shell's showNotification in the client). The placeholder half stays abstract:
// the provider's placeholder operations fill it in (a subclass).
//
// Threads: as CloudApi (its service calls are serialised inside it; each upload runs on the
// transfer client of its path, outside that lock).
#pragma once

#include <functional>

#include "cloud/cloud_api.h"
#include "sync/sync_services.h"

namespace skyfold {

class CloudSyncServices : public SyncServices {
public:
    using Notifier = std::function<void(const std::wstring&)>;
    CloudSyncServices(CloudApi& api, Notifier notify);

    bool userInfoLoaded() override;
    std::int64_t remainingStorage() override;
    void residueUserStorage() override;
    nlohmann::json saveFile(nlohmann::json record, CallFailure* failure = nullptr) override;
    nlohmann::json saveFold(nlohmann::json record, CallFailure* failure = nullptr) override;
    nlohmann::json getFileList(const std::string& folderCloudId, CallFailure* failure = nullptr) override;
    nlohmann::json getCloudBookDetail(const std::string& cloudId, CallFailure* failure = nullptr) override;
    nlohmann::json getUploadUrl(const std::string& objectName, CallFailure* failure = nullptr) override;
    std::uint64_t serviceAnswers() override;
    bool serviceAcceptsConnections() override;
    // Throws HttpClientError from the transfer, or std::runtime_error "upload failed: HTTP N"
    // when the object store answers with another status than 2xx.
    void uploadFile(const std::wstring& path, const std::string& url) override;
    std::wstring fileMd5Hex(const std::wstring& path) override;
    bool isImageFile(const std::string& name) override;
    std::int64_t currentTimeMillis() override;
    void showNotification(const std::wstring& text) override;

protected:
    CloudApi& api_;

private:
    Notifier notify_;
};

}  // namespace skyfold
