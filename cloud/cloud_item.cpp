#include "cloud/cloud_item.h"

#include <limits>

namespace skyfold {

CloudItem CloudItem::fromJson(const nlohmann::json& entry) {
    CloudItem item;
    item.cloudId = entry.value("cloudId", std::string("0"));
    item.name = entry.value("name", std::string());
    item.fileType = entry.value("fileType", 1);
    auto size = entry.find("fileSize");
    if (size != entry.end() && !size->is_null()) item.fileSize = size->get<std::int64_t>();
    // Anything but a whole number in range (text, a fraction, null, a negative or too large
    // number) is no time at all.
    constexpr auto Largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    auto modified = entry.find("lastModified");
    if (modified != entry.end() && modified->is_number_unsigned()) {
        if (modified->get<std::uint64_t>() <= Largest) item.lastModified = modified->get<std::int64_t>();
    } else if (modified != entry.end() && modified->is_number_integer() && modified->get<std::int64_t>() >= 0) {
        item.lastModified = modified->get<std::int64_t>();
    }
    return item;
}

}  // namespace skyfold
