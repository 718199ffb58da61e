/*
 * Reads an item's status from the filter's store; only ENXIO from it falls back to lstat.
 */
#include "provider/item_status.h"

#include <cerrno>

#include "filter/cloud_files.h"

namespace skyfold {

int itemStatus(const std::filesystem::path& path, struct stat* st) {
    const int rc = statSyncRootItem(path, st);
    if (rc != ENXIO) return rc;
    return ::lstat(path.c_str(), st) == 0 ? 0 : errno;
}

}  // namespace skyfold
