// What the provider's callbacks ask the cloud service: a folder's listing, an item's details,
// an object's download URL, and the saves that carry a rename. The callbacks reach the
// service only through a CloudAccess, so that a test can put one in between that fails or
// refuses a call on purpose (ProviderBindings::cloudAccess); CloudApiAccess, over the
// process's cloud client, is the default.
//
// Each call may be made from any callback thread at once; it returns what CloudApi's call of
// the same name returns (null or an error reply when the service refuses) and may throw what
// it throws. A folder's listing comes as listFolder gives it: its entries in `listed`.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "cloud/listing_reader.h"

namespace skyfold {

class CloudApi;

class CloudAccess {
public:
    virtual ~CloudAccess() = default;
    virtual nlohmann::json listFolder(const std::string& folderCloudId, ListedItems& listed) = 0;
    virtual nlohmann::json getCloudBookDetail(const std::string& cloudId) = 0;
    virtual nlohmann::json getDownloadUrl(const std::string& objectName) = 0;
    virtual nlohmann::json saveFile(nlohmann::json record) = 0;
    virtual nlohmann::json saveFold(nlohmann::json record) = 0;
};

// The cloud client itself; does not own it.
class CloudApiAccess final : public CloudAccess {
public:
    explicit CloudApiAccess(CloudApi& cloud) : cloud_(cloud) {}
    nlohmann::json listFolder(const std::string& folderCloudId, ListedItems& listed) override;
    nlohmann::json getCloudBookDetail(const std::string& cloudId) override;
    nlohmann::json getDownloadUrl(const std::string& objectName) override;
    nlohmann::json saveFile(nlohmann::json record) override;
    nlohmann::json saveFold(nlohmann::json record) override;

private:
    CloudApi& cloud_;
};

}  // namespace skyfold
