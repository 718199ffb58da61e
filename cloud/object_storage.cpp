/*
 * Derives object names and storage directories for uploads, a private staging path for downloads,
 * and the CloudApi members that request transfer URLs and keep one shared HttpClient per key.
 * Releasing a key drops its client from the table under transferLock_ and cancels it after the
 * lock is left.
 */
#include "cloud/object_storage.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "cloud/cloud_api.h"
#include "cloud/hashing.h"
#include "platform/known_folders.h"
#include "platform/text.h"

namespace skyfold {
namespace fs = std::filesystem;

std::string objectNameFor(const std::string& md5, std::int64_t nowMs, const std::wstring& localPath) {
    const fs::path local(wideToUtf8(localPath));
    // Only the last extension is kept, in its own case: md5 "m", time 5 and "a.tar.GZ" give
    // "m_5.GZ"; a name without a dot gives "m_5".
    return md5 + "_" + std::to_string(nowMs) + local.filename().extension().string();
}

std::string objectNameFor(const std::wstring& localPath, std::int64_t nowMs) {
    return objectNameFor(wideToUtf8(fileMd5Hex(localPath)), nowMs, localPath);
}

std::string storageDirFor(const std::string& objectName) { return isImageFile(objectName) ? "image" : "attachment"; }

std::wstring downloadStagingPath(const std::wstring& localPath) {
    auto temp = privateTempFolder();
    if (!temp) return std::wstring();
    const fs::path dir = *temp / "brivon_data";
    // mkdir either creates the folder or finds an existing one; lstat then checks the entry
    // itself, so a symlink there fails S_ISDIR instead of being followed, as does another user's
    // folder or one open to group or others.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw fs::filesystem_error("create_directories", dir, std::error_code(errno, std::generic_category()));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        throw fs::filesystem_error("create_directories", dir, std::error_code(errno, std::generic_category()));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        throw fs::filesystem_error("create_directories", dir, std::make_error_code(std::errc::permission_denied));
    return utf8ToWide((dir / fs::path(wideToUtf8(localPath)).filename()).string());
}

nlohmann::json CloudApi::getUploadUrl(const std::string& objectName, CallFailure* failure) {
    return postSigned("/common/common/getUploadUrl", {{"userId", userInfo().userId},
                                                      {"dir", storageDirFor(objectName)},
                                                      {"objectName", objectName},
                                                      {"expiration", 86400},
                                                      {"increment", 0}},
                      failure);
}

nlohmann::json CloudApi::getDownloadUrl(const std::string& objectName) {
    // Downloads always name the "attachment" directory; uploads pick theirs from the object name.
    return postSigned("/common/common/getDownloadUrl", {{"userId", userInfo().userId},
                                                        {"dir", "attachment"},
                                                        {"objectName", objectName},
                                                        {"expiration", 86400},
                                                        {"increment", 0}});
}

std::shared_ptr<HttpClient> CloudApi::transferClient(const std::wstring& key) {
    MutexLock lock(transferLock_);
    // operator[] inserts an empty slot for a new key; lookup and creation share the lock, so two
    // threads asking for one key get the same client.
    auto& slot = transferClients_[key];
    if (!slot) {
        slot = std::make_shared<HttpClient>();
        slot->setLimits(settings_.limits);
        slot->setShare(share_);
        slot->setGate(settings_.gate);
        // reset comes last because limits and share take effect only at a reset.
        slot->reset();
    }
    return slot;
}

void CloudApi::releaseTransferClient(const std::wstring& key) {
    std::shared_ptr<HttpClient> released;
    {
        MutexLock lock(transferLock_);
        auto it = transferClients_.find(key);
        // Releasing an unknown key, or one already released, does nothing.
        if (it == transferClients_.end()) return;
        released = std::move(it->second);
        transferClients_.erase(it);
    }
    released->cancel();  // a transfer still running on it ends; its caller holds it until then
}

std::size_t CloudApi::transferClientCount() const {
    MutexLock lock(transferLock_);
    return transferClients_.size();
}

}  // namespace skyfold
