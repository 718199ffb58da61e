// The cloud half of SyncServices bound to the process's CloudApi, with the user notification
// passed in (the shell's showNotification in the client). The placeholder half stays abstract:
// the provider's placeholder operations fill it in (a subclass).
//
// Threads: as CloudApi (several threads' service calls run at once; each upload runs on the
// transfer client of its path). A file is read once for its hash and its upload: fileMd5Hex
// keeps the bytes of a file up to UploadReadLimit for the same thread's next uploadFile, which
// sends them when the file is still the same (device, inode, size, write time) and reads the
// file again otherwise; larger files are read for the hash and streamed for the upload.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "cloud/cloud_api.h"
#include "platform/thread_annotations.h"
#include "sync/sync_services.h"

namespace skyfold {

class CloudSyncServices : public SyncServices {
public:
    using Notifier = std::function<void(const std::wstring&)>;
    CloudSyncServices(CloudApi& api, Notifier notify);

    bool userInfoLoaded() override;
    std::int64_t remainingStorage() override;
    void residueUserStorage() override;
    nlohmann::json saveFile(nlohmann::json record, CallFailure* failure = nullptr) override;
    nlohmann::json saveFold(nlohmann::json record, CallFailure* failure = nullptr) override;
    nlohmann::json getFileList(const std::string& folderCloudId, CallFailure* failure = nullptr) override;
    nlohmann::json getCloudBookDetail(const std::string& cloudId, CallFailure* failure = nullptr) override;
    nlohmann::json getUploadUrl(const std::string& objectName, CallFailure* failure = nullptr) override;
    std::uint64_t serviceAnswers() override;
    bool serviceAcceptsConnections() override;
    // Throws HttpClientError from the transfer, or std::runtime_error "upload failed: HTTP N"
    // when the object store answers with another status than 2xx.
    void uploadFile(const std::wstring& path, const std::string& url) override;
    std::wstring fileMd5Hex(const std::wstring& path) override;
    bool isImageFile(const std::string& name) override;
    std::int64_t currentTimeMillis() override;
    void showNotification(const std::wstring& text) override;

protected:
    CloudApi& api_;

    static constexpr std::size_t UploadReadLimit = 4u << 20;

private:
    struct ReadForUpload {
        std::wstring path;
        struct stat identity {};
        std::string bytes;
    };
    Notifier notify_;
    Mutex readsMu_;
    std::map<std::thread::id, ReadForUpload> reads_ GUARDED_BY(readsMu_);
};

}  // namespace skyfold
