#include "shell/search_indexer.h"

#include <exception>

#include "platform/console.h"
#include "platform/search_index.h"
#include "platform/text.h"

namespace skyfold {

std::wstring searchScopeUrl(const std::wstring& folder) { return L"file:///" + folder; }

void AddFolderToSearchIndexer(const std::wstring& folder) {
    const std::wstring url = searchScopeUrl(folder);
    HRESULT hr = E_FAIL;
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
