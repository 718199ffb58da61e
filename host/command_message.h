// The message a later launch sends to the running instance: its command line as UTF-16LE
// text followed by a NUL (two zero bytes), at most 512 bytes in all. The only command is
// "-stop", recognised anywhere in the text, case-sensitively. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace skyfold {

// Arguments 1..n joined with one space each, taken as they are (no quoting): {"x y", "z"}
// gives "x y z". `args` is the whole vector including the program path, which is skipped.
std::wstring joinCommandLine(const std::vector<std::wstring>& args);
// The bytes sent: UTF-16LE of `text`, then the NUL.
std::string encodeCommandMessage(std::wstring_view text);
// The text of a received message: (size / 2) UTF-16LE code units, the NUL included; an odd
// trailing byte is ignored.
std::wstring decodeCommandMessage(std::string_view bytes);
bool isStopCommand(std::wstring_view text);

}  // namespace skyfold
