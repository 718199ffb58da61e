// CloudItem: one entry of a folder listing ("list" of getFileList's data).
// fromJson applies the defaults of a listing: no "cloudId" -> "0", no "name" -> "",
// no "fileType" -> 1 (a file), no or null "fileSize" -> 0. "fileSize" is read as a 64-bit
// value, so files of 2 GiB and more keep their size. A member of the wrong JSON type throws
// nlohmann::json::type_error, which ends the listing of that folder.
// "lastModified" (milliseconds since the Unix epoch, when the item was last saved) is
// optional, and so is "createTime" (when the item was made): a value that is not a whole
// number from 0 to the largest 64-bit value counts as absent and never fails the listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace skyfold {

struct CloudItem {
    std::string cloudId = "0";
    std::string name;
    int fileType = 1;
    std::int64_t fileSize = 0;
    std::optional<std::int64_t> lastModified;
    std::optional<std::int64_t> createTime;

    bool isFolder() const { return fileType == 0; }
    static CloudItem fromJson(const nlohmann::json& entry);
};

}  // namespace skyfold
