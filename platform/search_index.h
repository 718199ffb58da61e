// The desktop search's list of indexed folders. Supported: Tracker (version 3, then 2), whose
// miner indexes the folders listed in its GSettings key index-recursive-directories; the
// key is read and written with the gsettings program (no shell; each call time-limited).
// Thread-safe as far as the settings store is (two writers at once may lose one addition);
// never throws.
#pragma once

#include <filesystem>

#include "platform/win32_error.h"

namespace skyfold {

// Adds `folder` to the indexed folders, keeping every folder already listed.
// S_OK when the folder is in the list afterwards (also when it already was; the stored
// value is read back, so a setting that did not persist is a failure);
// REGDB_E_CLASSNOTREG when no supported desktop search is installed;
// E_INVALIDARG for a relative path or one that is not UTF-8;
// HRESULT_FROM_WIN32(ERROR_TIMEOUT) when gsettings did not answer in time;
// E_FAIL when the stored list cannot be read or the change was not kept.
HRESULT addFolderToSearchIndex(const std::filesystem::path& folder);

}  // namespace skyfold
