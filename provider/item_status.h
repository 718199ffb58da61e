// Status of an item below the sync root, safe inside callbacks: read from the filter's store
// (statSyncRootItem) so it never waits on the kernel behind the program being served; for a
// path outside a connected sync root, an ordinary lstat. Never throws.
#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace skyfold {

// 0 with `st` filled, or the errno.
int itemStatus(const std::filesystem::path& path, struct stat* st);

}  // namespace skyfold
