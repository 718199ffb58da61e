// Where the sync root lies and making sure it exists.
//
// setUpSyncFolders(path) stores `path` as syncRootPath(), returns false when it is empty,
// otherwise creates the folder (only the last component, mode 0700; an existing folder is
// the normal case and any other failure shows in the later start-up steps) and returns
// true. Called once by the entry point, before other threads read syncRootPath().
//
// syncRootFor(profile) is the sync root below a profile folder: <profile>/BrivonDrive.
#pragma once

#include <filesystem>
#include <string>

namespace skyfold {

inline constexpr const wchar_t* SyncRootFolderName = L"BrivonDrive";

std::wstring syncRootFor(const std::filesystem::path& profile);
bool setUpSyncFolders(const std::wstring& path);

}  // namespace skyfold
