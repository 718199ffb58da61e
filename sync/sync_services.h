// What the sync engine needs from the rest of the client: the placeholder operations of the
// provider, the cloud client's operations and the user notification. The client binds the
// real ones (live_sync_services); tests may bind a file system and skyfold-cloud directly.
//
// Every method may be called from any of the engine's threads (task worker, watcher thread,
// copy-completion and refresh threads) at the same time; implementations do their own locking.
// Placeholder and notification calls report their failures in the log and do not throw.
// Cloud operations return the reply's "data" or null (never throw), and say through `failure`
// (when given) whether a null heals by waiting or was a refusal; fileMd5Hex and uploadFile
// throw a std::exception with a message on failure (uploadFile an HttpClientError for the
// transfer).
#pragma once

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/call_failure.h"
#include "core/wide_path.h"
#include "platform/unique_fd.h"
#include "sync/local_change_source.h"

namespace skyfold {

// What an item below the sync root is locally, as the placeholder operations record it.
struct LocalItem {
    bool placeholder = false;
    bool inSync = false;
    bool isFolder = false;
    std::wstring cloudId;  // empty for none
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    // A file whose local changes cleared its in-sync flag: its size and modification time
    // while it was last in sync (the cloud version the changes started from), when known.
    std::optional<std::int64_t> syncedSize;
    std::optional<std::int64_t> syncedModifiedNs;

    // The same content as `other` was (the same file, size and modification time).
    bool sameVersionAs(const LocalItem& other) const {
        return inode == other.inode && size == other.size && modifiedNs == other.modifiedNs;
    }
};

class SyncServices {
public:
    virtual ~SyncServices() = default;

    // Placeholders.
    // The cloud id stored in the identity of the item at `path`; empty when it has none or
    // cannot be read.
    virtual std::wstring getPlaceholderCloudId(const std::wstring& path) = 0;
    // True when the item is a placeholder, whatever its identity (empty included).
    virtual bool isPlaceholder(const std::wstring& path) = 0;
    virtual void ConvertToPlaceholder(const std::wstring& path, const std::wstring& cloudId) = 0;
    virtual void setPlaceholderIdentity(const std::wstring& path, const std::wstring& cloudId) = 0;
    virtual void UpdateDirPlaceholder(const std::wstring& path, const std::wstring& cloudId) = 0;
    // Fetches every missing range of the file / drops its content (results not examined).
    virtual void hydratePlaceholder(const std::wstring& path) = 0;
    virtual void dehydratePlaceholder(const std::wstring& path) = 0;
    // Marks the folder to be listed from the cloud again the next time it is opened (its
    // on-demand population re-enabled); 0, or the Win32 code of the failed open.
    virtual std::uint32_t markForRelisting(const std::wstring& folder) = 0;
    // The item as recorded; nullopt when it cannot be read (gone) or the binding keeps no such
    // record (then local edits of cloud files are not noticed).
    virtual std::optional<LocalItem> localItem(const std::wstring& /*path*/) { return std::nullopt; }
    // After a save of the item's content as `uploaded` (read before hashing): when the item is
    // still that version, it takes `cloudId`, its modification time becomes `savedMs` (the
    // "lastModified" the cloud holds) and it is in sync: true. When it changed meanwhile it
    // takes the id without being in sync, and false says its new content is still to be saved.
    // Without a record (uploaded.inode 0) the id is set and the item is in sync.
    virtual bool markSaved(const std::wstring& path, const std::wstring& cloudId, std::int64_t /*savedMs*/,
                           const LocalItem& /*uploaded*/) {
        setPlaceholderIdentity(path, cloudId);
        return true;
    }
    // Takes the cloud identity of a file placeholder away and leaves it not in sync (its
    // content is then a new item to upload).
    virtual void dropIdentity(const std::wstring& path) { setPlaceholderIdentity(path, L""); }

    // Cloud.
    virtual bool userInfoLoaded() = 0;
    virtual std::int64_t remainingStorage() = 0;
    virtual void residueUserStorage() = 0;
    virtual nlohmann::json saveFile(nlohmann::json record, CallFailure* failure = nullptr) = 0;
    virtual nlohmann::json saveFold(nlohmann::json record, CallFailure* failure = nullptr) = 0;
    virtual nlohmann::json getFileList(const std::string& folderCloudId, CallFailure* failure = nullptr) = 0;
    virtual nlohmann::json getCloudBookDetail(const std::string& cloudId, CallFailure* failure = nullptr) = 0;
    virtual nlohmann::json getUploadUrl(const std::string& objectName, CallFailure* failure = nullptr) = 0;
    // Moves each time the service gives an answer (whatever it says).
    virtual std::uint64_t serviceAnswers() = 0;
    // Whether the service's address accepts connections now (bounded to about half a second);
    // false where that cannot be asked.
    virtual bool serviceAcceptsConnections() { return false; }
    // Uploads the file at `path` to `url` on the transfer client of key `path`, then releases
    // that client. Throws on failure (including a reply status other than 2xx).
    virtual void uploadFile(const std::wstring& path, const std::string& url) = 0;
    virtual std::wstring fileMd5Hex(const std::wstring& path) = 0;
    virtual bool isImageFile(const std::string& name) = 0;
    virtual std::int64_t currentTimeMillis() = 0;

    // The user-facing notification ("[Lumo云同步盘] text" on stdout, and the desktop's).
    virtual void showNotification(const std::wstring& text) = 0;

    // This process's own access to the items below the sync root. The client serves the
    // mount on the sync root itself, so it never sends requests through it: these reach the
    // items where the filter keeps them. Without a mount, the paths themselves (sync_services.cpp).
    // As lstat (a final link not followed): 0 or an errno.
    virtual int itemStatus(const std::wstring& path, struct stat* st);
    // The names in a folder, without "." and "..": 0 or an errno.
    virtual int itemNames(const std::wstring& folder, std::vector<std::string>* names);
    // The item opened for reading; invalid with *error set on failure.
    virtual UniqueFd openItem(const std::wstring& path, int* error);
    // Renames an item below the sync root where nothing is at `to`: 0 or an errno. Whatever
    // was cached of either name in front of the items is dropped.
    virtual int moveItem(const std::wstring& from, const std::wstring& to);
    // Moves the item, with all a folder holds, to the trash under `trashFolder` (core/trash.h),
    // recorded under its sync root path; the new path, or nullopt with `error` set.
    virtual std::optional<std::filesystem::path> trashItem(const std::wstring& path,
                                                           const std::filesystem::path& trashFolder,
                                                           std::error_code& error);
    // Where the item lies once the links among its folders are followed (the item's own name
    // kept): the place that tells whether it is inside a top-level folder. Throws
    // std::filesystem::filesystem_error when that cannot be told.
    virtual std::filesystem::path itemLocation(const std::wstring& path);
    // The pin state of an item ("pinned", "unpinned", or empty for none).
    virtual std::string pinState(const std::wstring& path) {
        char value[32] = {};
        const ssize_t n = ::lgetxattr(widePath(path).c_str(), "user.cloud.pin", value, sizeof value - 1);
        return n > 0 ? std::string(value, static_cast<std::size_t>(n)) : std::string();
    }
    // While the returned object lives, the calling thread is known to keep off the mount
    // (where that can be checked). Nothing without a mount.
    virtual std::shared_ptr<void> keepThreadOffMount() { return nullptr; }
    // Where the changes programs make below the sync root at `syncRoot` come from (in the
    // client, the filter that serves it); nullptr when they cannot be had.
    virtual std::unique_ptr<LocalChangeSource> watchLocalChanges(const std::wstring& /*syncRoot*/) { return nullptr; }
};

}  // namespace skyfold
