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

#include <sys/xattr.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud/call_failure.h"
#include "core/wide_path.h"

namespace skyfold {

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
    // mount on the sync root itself, so it never sends requests through it: it reads, hashes
    // and queries items where the filter keeps them. Without a mount, the paths themselves.
    // Where this process reaches the item at `path` (a sync root path) itself.
    virtual std::filesystem::path ownAccessPath(const std::wstring& path) { return widePath(path); }
    // After this process moved or removed the item at ownAccessPath(path) itself: whatever
    // was cached of it in front of that place is dropped.
    virtual void ownChangeMade(const std::wstring& /*path*/) {}
    // The pin state of an item ("pinned", "unpinned", or empty for none).
    virtual std::string pinState(const std::wstring& path) {
        char value[32] = {};
        const ssize_t n = ::lgetxattr(widePath(path).c_str(), "user.cloud.pin", value, sizeof value - 1);
        return n > 0 ? std::string(value, static_cast<std::size_t>(n)) : std::string();
    }
    // While the returned object lives, the calling thread is known to keep off the mount
    // (where that can be checked). Nothing without a mount.
    virtual std::shared_ptr<void> keepThreadOffMount() { return nullptr; }
};

}  // namespace skyfold
