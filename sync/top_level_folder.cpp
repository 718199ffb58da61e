/*
 * Decides where an absolute path stands relative to the sync root: whether it falls in one of the
 * TopLevelFolderNames folders, and which direct child of the root contains it. The first pair
 * reads the disk through itemLocation, which resolves only the item's folder and appends the
 * item's own name unresolved, so a link is placed where it stands. The second pair takes locations
 * that are already resolved and compares them only lexically. Both pairs compare by whole
 * components, through isSameOrBelow and lexically_relative.
 */
#include "sync/top_level_folder.h"

#include "core/sync_root.h"
#include "core/wide_path.h"

namespace skyfold {
std::filesystem::path itemLocation(const std::filesystem::path& item) {
    const std::filesystem::path normal = item.lexically_normal();
    std::filesystem::path name = normal.filename();
    std::filesystem::path folder = normal.parent_path();
    // A trailing separator leaves filename() empty. For example, "/r/a/b/" gives parent_path
    // "/r/a/b", so name becomes "b" and folder becomes "/r/a".
    if (name.empty()) {  // "dir/" form
        folder = folder.parent_path();
        name = normal.parent_path().filename();
    }
    // A root path, or a ".." that normalizing could not remove, has no own name to keep apart, so
    // the whole path is resolved.
    if (name.empty() || name == "." || name == "..") return std::filesystem::weakly_canonical(normal);
    return std::filesystem::weakly_canonical(folder) / name;
}

bool isInTopLevelFolder(const std::filesystem::path& syncRoot, const std::filesystem::path& item) {
    std::filesystem::path location;
    // itemLocation lets filesystem_error escape; here it turns into a plain "not in a top-level
    // folder" answer.
    try {
        location = itemLocation(item);
    } catch (const std::filesystem::filesystem_error&) {
        return false;  // an item whose folder cannot be resolved is not in a top-level folder
    }
    for (const std::wstring& name : TopLevelFolderNames) {
        std::filesystem::path top;
        try {
            top = std::filesystem::weakly_canonical(syncRoot / widePath(name));
        } catch (const std::filesystem::filesystem_error& e) {
            // The error is rethrown under the "weakly_canonical" label with the joined path, and
            // only the error code is kept.
            throw std::filesystem::filesystem_error("weakly_canonical", syncRoot / widePath(name), e.code());
        }
        if (top.empty() || isSameOrBelow(top, location)) return true;
    }
    return false;
}

std::optional<std::filesystem::path> entryBelowSyncRoot(const std::filesystem::path& syncRoot,
                                                         const std::filesystem::path& item) {
    std::filesystem::path root;
    std::filesystem::path location;
    try {
        root = std::filesystem::weakly_canonical(syncRoot);
        location = itemLocation(item);
    } catch (const std::filesystem::filesystem_error&) {
        return std::nullopt;
    }
    // lexically_relative gives "" when no relative form exists, "." for the root itself, and a
    // leading ".." for a path outside the root. For example, root "/r" and location "/r/a/b" give
    // "a/b", so "/r/a" is returned.
    const std::filesystem::path relative = location.lexically_relative(root);
    if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
    return root / *relative.begin();
}

bool locationInTopLevelFolder(const std::filesystem::path& syncRootLocation, const std::filesystem::path& location) {
    // Nothing here touches the disk, so a path that does not exist is still classified and nothing
    // throws.
    const std::filesystem::path normal = location.lexically_normal();
    for (const std::wstring& name : TopLevelFolderNames)
        if (isSameOrBelow((syncRootLocation / widePath(name)).lexically_normal(), normal)) return true;
    return false;
}

std::optional<std::filesystem::path> entryBelowSyncRootLocation(const std::filesystem::path& syncRootLocation,
                                                                 const std::filesystem::path& location) {
    const std::filesystem::path root = syncRootLocation.lexically_normal();
    // This uses the same rule as entryBelowSyncRoot, but both sides are only normalized, never
    // resolved.
    const std::filesystem::path relative = location.lexically_normal().lexically_relative(root);
    if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
    return root / *relative.begin();
}

}  // namespace skyfold
