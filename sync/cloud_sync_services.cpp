/*
 * Forwards the sync engine's service calls to CloudApi, and pairs hashing with upload so that a
 * file read whole for its MD5 can be sent from memory. fileMd5Hex reads a regular file of at most
 * UploadReadLimit bytes, with its stat identity, into an entry keyed by the calling thread's id.
 * uploadFile on that thread takes the entry out and sends the stored bytes only if path, device,
 * inode, size and modification time still match; otherwise it opens the file and streams it
 * through /proc/self/fd. Hash and upload of one file must therefore run on the same thread, in
 * that order. A later fileMd5Hex on that thread replaces or clears the entry.
 */
#include "sync/cloud_sync_services.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "cloud/hashing.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace skyfold {

namespace {

// The name by which this process opens again the file of its descriptor `fd`, wherever the
// file is kept (the descriptor stays open while the name is used).
std::wstring descriptorPath(int fd) { return L"/proc/self/fd/" + std::to_wstring(fd); }

}  // namespace

// notify may be empty; showNotification checks it before calling.
CloudSyncServices::CloudSyncServices(CloudApi& api, Notifier notify) : api_(api), notify_(std::move(notify)) {}

bool CloudSyncServices::userInfoLoaded() { return api_.loaded(); }
std::int64_t CloudSyncServices::remainingStorage() { return api_.remainingStorage(); }
void CloudSyncServices::residueUserStorage() { api_.residueUserStorage(); }
nlohmann::json CloudSyncServices::saveFile(nlohmann::json record, CallFailure* failure) {
    return api_.saveFile(std::move(record), failure);
}
nlohmann::json CloudSyncServices::saveFold(nlohmann::json record, CallFailure* failure) {
    return api_.saveFold(std::move(record), failure);
}
nlohmann::json CloudSyncServices::getFileList(const std::string& folderCloudId, CallFailure* failure) {
    return api_.getFileList(folderCloudId, failure);
}
nlohmann::json CloudSyncServices::getCloudBookDetail(const std::string& cloudId, CallFailure* failure) {
    return api_.getCloudBookDetail(cloudId, failure);
}
nlohmann::json CloudSyncServices::getUploadUrl(const std::string& objectName, CallFailure* failure) {
    return api_.getUploadUrl(objectName, failure);
}
std::uint64_t CloudSyncServices::serviceAnswers() { return api_.answeredCount(); }

bool CloudSyncServices::serviceAcceptsConnections() {
    // Each check waits at most 500 ms for the service.
    return api_.serviceAcceptsConnections(std::chrono::milliseconds(500));
}

void CloudSyncServices::uploadFile(const std::wstring& path, const std::string& url) {
    // The client registered for this path carries the transfer; it is released afterwards
    // whatever happened, so a cancel aimed at this path never outlives the upload.
    struct Release {
        CloudApi& api;
        const std::wstring& key;
        ~Release() { api.releaseTransferClient(key); }
    } release{api_, path};
    std::optional<ReadForUpload> read;
    {
        MutexLock lock(readsMu_);
        // The thread's entry is erased even when its path differs, so a read kept for another file
        // never reaches a later upload.
        auto it = reads_.find(std::this_thread::get_id());
        if (it != reads_.end()) {
            if (it->second.path == path) read = std::move(it->second);
            reads_.erase(it);
        }
    }
    struct stat now {};
    // Any difference, or a failed itemStatus, means the file was replaced, changed or touched
    // since it was hashed, so it is read again from disk.
    const bool same = read && itemStatus(path, &now) == 0 && now.st_dev == read->identity.st_dev &&
                      now.st_ino == read->identity.st_ino && now.st_size == read->identity.st_size &&
                      now.st_mtim.tv_sec == read->identity.st_mtim.tv_sec &&
                      now.st_mtim.tv_nsec == read->identity.st_mtim.tv_nsec;
    UniqueFd file;
    if (!same) {
        int error = 0;
        file = openItem(path, &error);
        // openItem's error code is carried in the thrown system_error.
        if (!file.valid()) throw std::system_error(error, std::generic_category(), "open for upload");
    }
    // Both branches use the client registered for this path, which Release frees on every exit,
    // throws included.
    const HttpResponse response = same ? api_.transferClient(path)->uploadBytes(url, read->bytes)
                                       : api_.transferClient(path)->uploadFile(url, descriptorPath(file.get()));
    // Any status outside 200–299, for example 403, throws HttpClientError carrying that status.
    if (response.status < 200 || response.status >= 300)
        throw HttpClientError("upload failed: HTTP " + std::to_string(response.status), response.status);
}

std::wstring CloudSyncServices::fileMd5Hex(const std::wstring& path) {
    ReadForUpload read{path, {}, {}};
    int openError = 0;
    UniqueFd fd = openItem(path, &openError);
    // The file is read whole only when it opened, fstat succeeded, it is a regular file, and its
    // size is within UploadReadLimit.
    bool whole = fd.get() >= 0 && ::fstat(fd.get(), &read.identity) == 0 && S_ISREG(read.identity.st_mode) &&
                 static_cast<std::uint64_t>(read.identity.st_size) <= UploadReadLimit;
    if (whole) {
        read.bytes.resize(static_cast<std::size_t>(read.identity.st_size));
        std::size_t done = 0;
        while (whole && done < read.bytes.size()) {
            const ssize_t n = ::read(fd.get(), read.bytes.data() + done, read.bytes.size() - done);
            // An interrupted read is retried without counting it.
            if (n < 0 && errno == EINTR) continue;
            // End of file before the size that fstat gave (the file shrank) or a read error gives
            // up the whole read.
            if (n <= 0) whole = false;
            else done += static_cast<std::size_t>(n);
        }
        // Grown since: not the whole file; it is hashed and sent the usual way.
        char extra = 0;
        if (whole && ::read(fd.get(), &extra, 1) != 0) whole = false;
    }
    if (!whole) {
        {
            MutexLock lock(readsMu_);
            reads_.erase(std::this_thread::get_id());
        }
        // An open failure throws only after the entry is cleared.
        if (!fd.valid()) throw std::system_error(openError, std::generic_category(), "open for hashing");
        return skyfold::fileMd5Hex(descriptorPath(fd.get()));
    }
    // The hash comes from exactly the bytes kept for upload, so a matching upload sends what was
    // hashed.
    const std::wstring md5 = utf8ToWide(md5Hex(read.bytes));
    MutexLock lock(readsMu_);
    // The entry replaces any earlier one for this thread.
    reads_[std::this_thread::get_id()] = std::move(read);
    return md5;
}
bool CloudSyncServices::isImageFile(const std::string& name) { return skyfold::isImageFile(name); }
std::int64_t CloudSyncServices::currentTimeMillis() { return skyfold::currentTimeMillis(); }

void CloudSyncServices::showNotification(const std::wstring& text) {
    // With an empty notifier, notifications are dropped.
    if (notify_) notify_(text);
}

}  // namespace skyfold
