// Puts the sync root into the desktop search's scope (platform/search_index.h), so that the
// file manager's search covers the cloud files. Runs once at start-up on the entry point's
// thread; prints its outcome to standard output and never throws.
#pragma once

#include <string>

namespace skyfold {

// The folder as a "file://" URL: the absolute path (a relative one is taken from the current
// folder), UTF-8, with every byte that may not stand in a URL path percent-encoded.
std::wstring searchScopeUrl(const std::wstring& folder);

// Prints "Succesfully called AddFolderToSearchIndexer on \"<url>\"" or
// "Failed on call to AddFolderToSearchIndexer for \"<url>\" with <hr>".
void AddFolderToSearchIndexer(const std::wstring& folder);

}  // namespace skyfold
