// Standard output for the client's console lines. Everything that prints goes through
// here, so wide and narrow text never fight over the stream's orientation: text is written
// as UTF-8 bytes under one lock, one call one write. Thread-safe; never throws.
#pragma once

#include <string_view>

namespace skyfold {

void consoleWrite(std::string_view utf8);
void consoleWrite(std::wstring_view wide);
// The direct console messages: `format` and arguments as for swprintf (%ls for wide strings,
// %s for narrow ones); the result is written as UTF-8.
void consolePrintf(const wchar_t* format, ...);

}  // namespace skyfold
