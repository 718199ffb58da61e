#include "cloud/cloud_item.h"

namespace skyfold {

CloudItem CloudItem::fromJson(const nlohmann::json& entry) {
    CloudItem item;
    item.cloudId = entry.value("cloudId", std::string("0"));
    item.name = entry.value("name", std::string());
    item.fileType = entry.value("fileType", 1);
    auto size = entry.find("fileSize");
    if (size != entry.end() && !size->is_null()) item.fileSize = size->get<std::int64_t>();
    return item;
}

}  // namespace skyfold
