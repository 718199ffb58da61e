// The sync engine against a real skyfold-cloud, on a plain folder standing in for the mounted
// sync root. The placeholder operations are a small double on extended attributes
// ("user.skyfoldtest.id"): they stand in for the provider and its FUSE filter, which the
// end-to-end tests of the client exercise; so does ReportedChanges for the filter's feed of
// local changes (a test reports what a program's requests would). Notifications are recorded.
#pragma once

#include <sys/eventfd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/cloud_api.h"
#include "platform/text.h"
#include "sync/cloud_sync_services.h"
#include "sync/sync_engine.h"
#include "core/wide_path.h"
#include "tests/support/cloud_server.h"
#include "tests/support/log_capture.h"

namespace skyfold::testing {

// Writes `content` to `p`, making its folders first.
inline void writeFile(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// Stands in for the filter's feed of local changes: the test reports what a program's
// requests through the mount would have reported. Thread-safe.
class ReportedChanges {
public:
    ReportedChanges() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~ReportedChanges() { ::close(fd_); }
    void report(std::uint32_t action, const std::filesystem::path& path) {
        std::lock_guard<std::mutex> lock(mu_);
        waiting_.push_back(FileChangeInfo{action, pathWide(path)});
        const std::uint64_t one = 1;
        (void)!::write(fd_, &one, sizeof one);
    }
    int fd() const { return fd_; }
    void take(std::vector<FileChangeInfo>& batch) {
        std::lock_guard<std::mutex> lock(mu_);
        std::uint64_t count = 0;
        while (::read(fd_, &count, sizeof count) > 0) {
        }
        batch.insert(batch.end(), waiting_.begin(), waiting_.end());
        waiting_.clear();
    }

private:
    const int fd_;
    std::mutex mu_;
    std::vector<FileChangeInfo> waiting_;
};

class XattrPlaceholderServices : public CloudSyncServices {
public:
    XattrPlaceholderServices(CloudApi& api)
        : CloudSyncServices(api, [this](const std::wstring& text) {
              std::lock_guard<std::mutex> lock(mu_);
              notifications_.push_back(text);
          }) {}

    std::wstring getPlaceholderCloudId(const std::wstring& path) override {
        auto id = read(path);
        return id ? *id : std::wstring();
    }
    bool isPlaceholder(const std::wstring& path) override { return read(path).has_value(); }
    void ConvertToPlaceholder(const std::wstring& path, const std::wstring& cloudId) override { write(path, cloudId); }
    void setPlaceholderIdentity(const std::wstring& path, const std::wstring& cloudId) override {
        if (read(path)) write(path, cloudId);
    }
    void UpdateDirPlaceholder(const std::wstring& path, const std::wstring& cloudId) override {
        write(path, cloudId);
        record(L"update " + path);
    }
    void hydratePlaceholder(const std::wstring& path) override { record(L"hydrate " + path); }
    void dehydratePlaceholder(const std::wstring& path) override { record(L"dehydrate " + path); }
    std::uint32_t markForRelisting(const std::wstring& folder) override {
        record(L"populate " + folder);
        return 0;
    }

    std::unique_ptr<LocalChangeSource> watchLocalChanges(const std::wstring&) override {
        struct Source : LocalChangeSource {
            std::shared_ptr<ReportedChanges> changes;
            int readyFd() const override { return changes->fd(); }
            bool take(std::vector<FileChangeInfo>& batch) override {
                changes->take(batch);
                return true;
            }
        };
        auto source = std::make_unique<Source>();
        source->changes = changes_;
        return source;
    }
    // What a program's requests through the mount would have reported.
    void report(std::uint32_t action, const std::filesystem::path& path) { changes_->report(action, path); }

    std::vector<std::wstring> notifications() {
        std::lock_guard<std::mutex> lock(mu_);
        return notifications_;
    }
    std::vector<std::wstring> calls() {
        std::lock_guard<std::mutex> lock(mu_);
        return calls_;
    }

private:
    std::optional<std::wstring> read(const std::wstring& path) {
        char buffer[512];
        const ssize_t n = ::lgetxattr(widePath(path).c_str(), "user.skyfoldtest.id", buffer, sizeof buffer);
        if (n < 0) return std::nullopt;
        return utf8ToWide(std::string(buffer, static_cast<std::size_t>(n)));
    }
    void write(const std::wstring& path, const std::wstring& id) {
        const std::string value = wideToUtf8(id);
        ::lsetxattr(widePath(path).c_str(), "user.skyfoldtest.id", value.data(), value.size(), 0);
    }
    void record(const std::wstring& call) {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back(call);
    }
    std::mutex mu_;
    std::vector<std::wstring> notifications_;
    std::vector<std::wstring> calls_;
    const std::shared_ptr<ReportedChanges> changes_ = std::make_shared<ReportedChanges>();
};

// A sandbox, a running skyfold-cloud with a user, a sync root whose top-level folders are
// placeholders of the server's folders, a task queue on its own file and the engine.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::LogCapture::install();
        if (!server_.started()) GTEST_SKIP() << server_.skipReason();
        server_.createUser(box_.userInfoFile());
        api_ = std::make_unique<CloudApi>(apiSettings());
        services_ = std::make_unique<XattrPlaceholderServices>(*api_);
        root_ = box_.root() / "BrivonDrive";
        trash_ = box_.root() / "Trash";
        std::filesystem::create_directories(root_);
        services_->ConvertToPlaceholder(pathWide(root_), L"0");
        const nlohmann::json top = api_->getFileList("0");
        ASSERT_TRUE(top.is_object() && top.contains("list")) << top.dump() << testsupport::LogCapture::all();
        for (const nlohmann::json& item : top.at("list")) {
            const auto folder = root_ / item.at("name").get<std::string>();
            std::filesystem::create_directories(folder);
            services_->ConvertToPlaceholder(pathWide(folder), utf8ToWide(item.at("cloudId").get<std::string>()));
        }
        queue_ = std::make_unique<TaskQueue>(box_.root() / "TaskQueueData.dat");
        SyncTimings fast;
        fast.batchPeriod = std::chrono::milliseconds(100);
        fast.copyPass = std::chrono::milliseconds(100);
        fast.refreshCheck = std::chrono::milliseconds(50);
        fast.refreshInterval = std::chrono::milliseconds(300);
        fast.watcherPoll = std::chrono::milliseconds(50);
        fast.firstServicePause = std::chrono::milliseconds(50);
        fast.longestServicePause = std::chrono::milliseconds(400);
        queue_->setServicePauses(fast.firstServicePause, fast.longestServicePause);
        timings_ = fast;
        engine_ = std::make_unique<SyncEngine>(*services_, *queue_, root_, trash_, stop_, activity_, fast);
    }
    void TearDown() override {
        if (queue_) queue_->stop();
    }

    // The cloud client's settings for this sandbox and server: nothing shown, nothing opened.
    CloudApiSettings apiSettings() const {
        CloudApiSettings settings;
        settings.userInfoFile = box_.userInfoFile();
        settings.appSecret = server_.appSecret();
        settings.notify = [](const std::wstring&) {};
        settings.openSignIn = [](const std::string&) {};
        settings.retryWait = std::chrono::milliseconds(20);
        return settings;
    }

    std::filesystem::path shelf() const { return root_ / "我的书架"; }
    std::filesystem::path library() const { return root_ / "我的文库"; }
    std::wstring id(const std::filesystem::path& p) { return services_->getPlaceholderCloudId(pathWide(p)); }

    // Runs the worker until the queue is empty.
    void drainQueue() {
        queue_->start(engine_->processors());
        for (int i = 0; i < 600 && !queue_->isSettled(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        queue_->stop();
    }

    // Server records that are not deleted, by name: the first, and how many there are.
    nlohmann::json recordNamed(const std::string& name) {
        for (const auto& r : server_.records())
            if (r.value("name", "") == name && r.value("status", 0) == 0) return r;
        return nullptr;
    }
    std::size_t liveRecordsNamed(const std::string& name) {
        std::size_t n = 0;
        for (const auto& r : server_.records())
            if (r.value("name", "") == name && r.value("status", 0) == 0) ++n;
        return n;
    }

    testsupport::Sandbox box_;
    testsupport::CloudServer server_;
    std::unique_ptr<CloudApi> api_;
    std::unique_ptr<XattrPlaceholderServices> services_;
    std::filesystem::path root_, trash_;
    std::unique_ptr<TaskQueue> queue_;
    std::atomic<bool> stop_{false};
    SyncActivity activity_;
    SyncTimings timings_;
    std::unique_ptr<SyncEngine> engine_;
};

}  // namespace skyfold::testing
