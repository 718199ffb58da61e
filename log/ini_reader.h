// Reads one value from an INI file the way the logger's configuration expects:
//   [section]
//   key = value      ; lines beginning with ";" or "#" are comments
// A UTF-8 byte order mark at the start is skipped. Section and key names are compared
// without regard to ASCII case; spaces around names
// and values are dropped; a value wrapped in a matching pair of ' or " loses that pair.
// The first matching section and key win. A missing file, section or key gives
// `defaultValue` (without its trailing spaces). Values are cut to kIniValueMax bytes (at a
// UTF-8 character boundary), as a 1024-byte buffer with its NUL holds.
// Reentrant; never throws except std::bad_alloc.
#pragma once

#include <string>
#include <string_view>

namespace skyfold {

constexpr std::size_t kIniValueMax = 1023;

std::string readIniString(const std::string& file, std::string_view section, std::string_view key,
                          std::string_view defaultValue);

}  // namespace skyfold
