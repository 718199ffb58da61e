/*
 * Builds the sync root's path below a profile folder, and at start-up records the chosen path and
 * creates its folder.
 */
#include "host/sync_folders.h"

#include <sys/stat.h>

#include "host/shared_state.h"
#include "platform/text.h"

namespace skyfold {

std::wstring syncRootFor(const std::filesystem::path& profile) {
    // The join is done with a narrow UTF-8 string, and the result is converted back to wide text.
    return utf8ToWide((profile / wideToUtf8(SyncRootFolderName)).string());
}

bool setUpSyncFolders(const std::wstring& path) {
    setSyncRootPath(path);
    if (syncRootPath().empty()) return false;
    const std::string onDisk = wideToUtf8(syncRootPath());
    ::mkdir(onDisk.c_str(), 0700);
    return true;
}

}  // namespace skyfold
