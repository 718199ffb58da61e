#include "cloud/cloud_item.h"

#include <limits>

namespace skyfold {
namespace {

// Anything but a whole number in range (text, a fraction, null, a negative or too large
// number) is no time at all.
std::optional<std::int64_t> timeMember(const nlohmann::json& entry, const char* name) {
    constexpr auto Largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    auto member = entry.find(name);
    if (member != entry.end() && member->is_number_unsigned()) {
        if (member->get<std::uint64_t>() <= Largest) return member->get<std::int64_t>();
    } else if (member != entry.end() && member->is_number_integer() && member->get<std::int64_t>() >= 0) {
        return member->get<std::int64_t>();
    }
    return std::nullopt;
}

}  // namespace

CloudItem CloudItem::fromJson(const nlohmann::json& entry) {
    CloudItem item;
    item.cloudId = entry.value("cloudId", std::string("0"));
    item.name = entry.value("name", std::string());
    item.fileType = entry.value("fileType", 1);
    auto size = entry.find("fileSize");
    if (size != entry.end() && !size->is_null()) item.fileSize = size->get<std::int64_t>();
    item.lastModified = timeMember(entry, "lastModified");
    item.createTime = timeMember(entry, "createTime");
    return item;
}

}  // namespace skyfold
