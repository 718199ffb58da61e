// Fills a user's library: from a local folder tree, or with a generated demo library.
// Folders that already exist (same name, same parent) are reused and files whose name is
// already taken in their folder are skipped, so seeding twice adds nothing twice.
// Single-threaded; throws std::runtime_error on a storage failure. Items that cannot be
// taken (links, special files, bad names) are skipped and listed in the result.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "emulator/library_store.h"
#include "emulator/object_store.h"

namespace skyfold::emulator {

struct SeedResult {
    int folders = 0;
    int files = 0;
    std::vector<std::string> skipped;  // "<path>: <reason>"
};

// The folder's subfolders named "我的书架" or "我的文库" fill those folders; everything else
// in it goes below "我的文库".
SeedResult seedFromFolder(LibraryStore& store, const ObjectStore& objects, const std::string& userId,
                          const std::filesystem::path& folder);
SeedResult seedDemo(LibraryStore& store, const ObjectStore& objects, const std::string& userId);

}  // namespace skyfold::emulator
