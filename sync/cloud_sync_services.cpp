#include "sync/cloud_sync_services.h"

#include <stdexcept>

#include "cloud/hashing.h"

namespace skyfold {

CloudSyncServices::CloudSyncServices(CloudApi& api, Notifier notify) : api_(api), notify_(std::move(notify)) {}

bool CloudSyncServices::userInfoLoaded() { return api_.loaded(); }
std::int64_t CloudSyncServices::remainingStorage() { return api_.remainingStorage(); }
void CloudSyncServices::residueUserStorage() { api_.residueUserStorage(); }
nlohmann::json CloudSyncServices::saveFile(nlohmann::json record, CallFailure* failure) {
    return api_.saveFile(std::move(record), failure);
}
nlohmann::json CloudSyncServices::saveFold(nlohmann::json record, CallFailure* failure) {
    return api_.saveFold(std::move(record), failure);
}
nlohmann::json CloudSyncServices::getFileList(const std::string& folderCloudId, CallFailure* failure) {
    return api_.getFileList(folderCloudId, failure);
}
nlohmann::json CloudSyncServices::getCloudBookDetail(const std::string& cloudId, CallFailure* failure) {
    return api_.getCloudBookDetail(cloudId, failure);
}
nlohmann::json CloudSyncServices::getUploadUrl(const std::string& objectName, CallFailure* failure) {
    return api_.getUploadUrl(objectName, failure);
}
std::uint64_t CloudSyncServices::serviceAnswers() { return api_.answeredCount(); }

bool CloudSyncServices::serviceAcceptsConnections() {
    return api_.serviceAcceptsConnections(std::chrono::milliseconds(500));
}

void CloudSyncServices::uploadFile(const std::wstring& path, const std::string& url) {
    // The client registered for this path carries the transfer; it is released afterwards
    // whatever happened, so a cancel aimed at this path never outlives the upload.
    struct Release {
        CloudApi& api;
        const std::wstring& key;
        ~Release() { api.releaseTransferClient(key); }
    } release{api_, path};
    const HttpResponse response = api_.transferClient(path)->uploadFile(url, pathWide(ownAccessPath(path)));
    if (response.status < 200 || response.status >= 300)
        throw HttpClientError("upload failed: HTTP " + std::to_string(response.status), response.status);
}

std::wstring CloudSyncServices::fileMd5Hex(const std::wstring& path) { return skyfold::fileMd5Hex(pathWide(ownAccessPath(path))); }
bool CloudSyncServices::isImageFile(const std::string& name) { return skyfold::isImageFile(name); }
std::int64_t CloudSyncServices::currentTimeMillis() { return skyfold::currentTimeMillis(); }

void CloudSyncServices::showNotification(const std::wstring& text) {
    if (notify_) notify_(text);
}

}  // namespace skyfold
