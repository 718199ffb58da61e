// Wide texts and file-system paths meet here: paths on disk are UTF-8, wide strings hold the
// same text decoded. Never use std::filesystem's own wide conversion (it depends on the locale).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace skyfold {

inline std::filesystem::path widePath(std::wstring_view wide) { return std::filesystem::path(wideToUtf8(wide)); }
inline std::wstring pathWide(const std::filesystem::path& path) { return utf8ToWide(path.string()); }

}  // namespace skyfold
