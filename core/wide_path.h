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

// True when `inner` equals `outer` or lies below it, compared component by component (a
// trailing separator of `outer` is ignored). Pure path text: nothing is resolved.
inline bool isSameOrBelow(const std::filesystem::path& outer, const std::filesystem::path& inner) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *o != *i) return false;
    }
    return true;
}

}  // namespace skyfold
