// Where an item below the sync root stands. Paths are absolute; the functions read the file
// system (to resolve the item's folder) but never follow a link that the item itself is.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace skyfold {

// The item's location with its folder resolved to its final form on disk (weakly canonical)
// and its own name appended unresolved: a link is judged by where the link stands.
std::filesystem::path itemLocation(const std::filesystem::path& item);

// True when `item` is one of the top-level folders or lies below one of them (compared by
// whole path components). Throws std::filesystem::filesystem_error ("weakly_canonical") when
// the sync root's form cannot be computed.
bool isInTopLevelFolder(const std::filesystem::path& syncRoot, const std::filesystem::path& item);

// The entry directly below `syncRoot` that contains `item` (the item itself when it stands
// directly there); nullopt when the item is the sync root or lies outside it.
std::optional<std::filesystem::path> entryBelowSyncRoot(const std::filesystem::path& syncRoot,
                                                         const std::filesystem::path& item);

// The same two for locations resolved already (itemLocation, SyncServices::itemLocation):
// `syncRootLocation` is the sync root's, and the paths are compared as they are written.
bool locationInTopLevelFolder(const std::filesystem::path& syncRootLocation, const std::filesystem::path& location);
std::optional<std::filesystem::path> entryBelowSyncRootLocation(const std::filesystem::path& syncRootLocation,
                                                                 const std::filesystem::path& location);

}  // namespace skyfold
