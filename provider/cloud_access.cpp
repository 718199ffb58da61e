/*
 * Passes each CloudAccess call straight to the held CloudApi client and returns its reply; nothing
 * is caught, so the client's exceptions reach the caller.
 */
#include "provider/cloud_access.h"

#include <utility>

#include "cloud/cloud_api.h"

namespace skyfold {

nlohmann::json CloudApiAccess::listFolder(const std::string& folderCloudId, ListedItems& listed) {
    return cloud_.listFolder(folderCloudId, listed);
}

nlohmann::json CloudApiAccess::getCloudBookDetail(const std::string& cloudId) {
    return cloud_.getCloudBookDetail(cloudId);
}

nlohmann::json CloudApiAccess::getDownloadUrl(const std::string& objectName) { return cloud_.getDownloadUrl(objectName); }

// The record arrives by value and is moved on, so the client receives it without a further copy.
nlohmann::json CloudApiAccess::saveFile(nlohmann::json record) { return cloud_.saveFile(std::move(record)); }

nlohmann::json CloudApiAccess::saveFold(nlohmann::json record) { return cloud_.saveFold(std::move(record)); }

}  // namespace skyfold
