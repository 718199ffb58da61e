// The file types the library takes, and the extension rules used for them. Reentrant.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace skyfold {

// Lower case, dot included, in this order.
inline constexpr std::array<std::wstring_view, 18> DocumentExtensions = {
    L".txt", L".epub", L".mobi", L".azw3", L".pdf", L".doc", L".docx", L".ppt", L".pptx",
    L".xls", L".xlsx", L".jpg", L".jpeg", L".png", L".bmp", L".gif", L".tiff", L".webp"};

// The extension of the last component of `path` by the usual path rules: from the last "." of
// the name, dot included, case as written; empty when the name has no dot, when its only dot is
// its first character, and for "." and "..".
std::wstring fileExtension(std::wstring_view path);
// The same, lower-cased unit by unit.
std::wstring lowerFileExtension(std::wstring_view path);
// True when the lower-cased extension is one of DocumentExtensions (an empty one never is).
bool isDocumentType(std::wstring_view path);

// True when the last component of `path` is the name of a file that programs keep only while
// they work on it: a browser's partial download (".part", ".crdownload"), an editor's swap or
// lock file (".swp", "~$name", ".~lock.name#"), a ".tmp" file, or any hidden dot-name.
// Such items, and everything inside a folder of such a name, are neither uploaded nor
// refused; the final name they are renamed to is new.
bool isTemporaryName(std::wstring_view path);

}  // namespace skyfold
