/*
 * These helpers work on the part of a path after the last '/'. The extension runs from the last
 * dot, and a leading dot, a bare '.' or '..' gives none. Lower-casing is done per wide unit, so
 * the list checks match regardless of case.
 */
#include "core/document_types.h"

#include <algorithm>
#include <cwctype>

namespace skyfold {

std::wstring fileExtension(std::wstring_view path) {
    const std::size_t slash = path.find_last_of(L'/');
    const std::wstring_view name = slash == std::wstring_view::npos ? path : path.substr(slash + 1);
    if (name == L"." || name == L"..") return {};
    const std::size_t dot = name.rfind(L'.');
    // dot == 0 covers hidden names such as ".profile", which have no extension; "a.tar.gz" gives
    // ".gz".
    if (dot == std::wstring_view::npos || dot == 0) return {};
    return std::wstring(name.substr(dot));
}

std::wstring lowerFileExtension(std::wstring_view path) {
    std::wstring ext = fileExtension(path);
    for (wchar_t& c : ext) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return ext;
}

bool isDocumentType(std::wstring_view path) {
    const std::wstring ext = lowerFileExtension(path);
    if (ext.empty()) return false;
    return std::find(DocumentExtensions.begin(), DocumentExtensions.end(), ext) != DocumentExtensions.end();
}

bool isTemporaryName(std::wstring_view path) {
    const std::size_t slash = path.find_last_of(L'/');
    const std::wstring_view name = slash == std::wstring_view::npos ? path : path.substr(slash + 1);
    // This check comes before the hidden-name test so that '.' and '..' are not counted as
    // dot-names.
    if (name.empty() || name == L"." || name == L"..") return false;
    // Hidden names (editor swap files, ".~lock.name#") and Office's "~$name" lock files.
    if (name.front() == L'.' || name.substr(0, 2) == L"~$") return true;
    static constexpr std::wstring_view TemporaryExtensions[] = {L".part", L".crdownload", L".swp", L".tmp"};
    // lowerFileExtension gets the bare name, so "x.TMP" matches ".tmp".
    const std::wstring ext = lowerFileExtension(name);
    return std::find(std::begin(TemporaryExtensions), std::end(TemporaryExtensions), ext) != std::end(TemporaryExtensions);
}

}  // namespace skyfold
