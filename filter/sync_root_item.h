// What the filter records about one item below a connected sync root, read from its store
// without going through the kernel (safe inside callbacks and on threads that keep off the
// mount). Thread-safe, never throws except std::bad_alloc.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace skyfold {

struct SyncRootItem {
    struct stat status {};      // as lstat of the item
    bool placeholder = false;   // false: an ordinary item
    bool inSync = false;
    bool hydrated = false;      // files: every byte is local
    bool partlyLocal = false;   // files: some bytes are local, not all
    bool pinned = false;        // kept on the device
    std::wstring cloudId;       // the identity as text; empty for none
    // Files whose local changes cleared their in-sync flag: size and modification time
    // (nanoseconds) of the content while it was last in sync.
    std::optional<std::int64_t> syncedSize;
    std::optional<std::int64_t> syncedModifiedNs;

    bool isFolder() const { return S_ISDIR(status.st_mode); }
    bool isFile() const { return S_ISREG(status.st_mode); }
    // Bytes that exist only here: a file that is no placeholder, has no cloud identity or is
    // not in sync.
    bool hasLocalOnlyContent() const { return isFile() && (!placeholder || cloudId.empty() || !inSync); }
    bool hasLocalContent() const { return isFile() && (hydrated || partlyLocal || !placeholder); }
    // The "lastModified" (milliseconds) of the cloud version this file's content is or
    // started from: its modification time in sync, else the one kept when it left sync.
    std::optional<std::int64_t> cloudModifiedMs() const {
        if (!isFile() || !placeholder || cloudId.empty()) return std::nullopt;
        if (inSync) return (static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec) / 1000000;
        if (syncedModifiedNs) return *syncedModifiedNs / 1000000;
        return std::nullopt;
    }
};

// 0 with `item` filled, or an errno (ENOENT; ENXIO when `path` is not below a connected sync
// root; EIO for a damaged record).
int readSyncRootItem(const std::filesystem::path& path, SyncRootItem* item);

// Sets the modification time of the item in the store (nanoseconds since 1970) and drops what
// the kernel cached of it. 0 or an errno.
int setSyncRootItemModified(const std::filesystem::path& path, std::int64_t modifiedNs);

}  // namespace skyfold
