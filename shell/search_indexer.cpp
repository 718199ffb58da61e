#include "shell/search_indexer.h"

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/console.h"
#include "platform/search_index.h"
#include "platform/text.h"

namespace skyfold {

std::wstring searchScopeUrl(const std::wstring& folder) {
    std::filesystem::path path(wideToUtf8(folder));
    std::error_code ec;
    // When the absolute path cannot be found, `ec` is set and the relative path is kept as given.
    if (!path.is_absolute()) {
        std::filesystem::path absolute = std::filesystem::absolute(path, ec);
        if (!ec) path = std::move(absolute);
    }
    // An empty host ("file://" and then the path): every byte of the UTF-8 path that may not
    // stand in a URL path as it is becomes "%XX".
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string url = "file://";
    // lexically_normal drops "." and ".." parts without touching the disk: "/a/./b/../c" becomes
    // "/a/c".
    const std::string normal = path.lexically_normal().native();
    for (const unsigned char c : normal) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
        if (plain) {
            url += static_cast<char>(c);
        } else {
            // Each unsafe byte becomes two upper-case hex digits of its high and low nibble: a
            // space (0x20) becomes "%20".
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 0xf];
        }
    }
    return utf8ToWide(url);
}

void AddFolderToSearchIndexer(const std::wstring& folder) {
    const std::wstring url = searchScopeUrl(folder);
    HRESULT hr = E_FAIL;
    // Any exception from the platform call becomes E_FAIL, so this function never throws.
    try {
        hr = addFolderToSearchIndex(std::filesystem::path(wideToUtf8(folder)));
    } catch (const std::exception&) {
        hr = E_FAIL;
    }
    if (hr == S_OK) {
        consolePrintf(L"Succesfully called AddFolderToSearchIndexer on \"%ls\"\n", url.c_str());
    } else {
        consolePrintf(L"Failed on call to AddFolderToSearchIndexer for \"%ls\" with %08x\n", url.c_str(),
                      static_cast<unsigned>(hr));
    }
}

}  // namespace skyfold
