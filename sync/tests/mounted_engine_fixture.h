// A test fixture: the sync engine over the real cloud-files filter mounted on the sync root,
// with the provider's callbacks and skyfold-cloud as the peer. SetUp connects the filter,
// starts the engine's watch-and-wait loop on a thread of its own and waits until the root
// lists the two top-level folders; TearDown stops the loop and fails the test when it threw.
// What a user does runs in other processes (cp, mkdir, rm, ls): requests of this process
// raise no callbacks. Notifications the engine raises are recorded, not shown.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "provider/tests/provider_fixture.h"
#include "sync/provider_sync_services.h"
#include "sync/sync_engine.h"

namespace skyfold::synctest {

class MountedEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string fuse = providertest::fuseUnavailableReason();
        if (!fuse.empty()) GTEST_SKIP() << fuse;
        harness_ = std::make_unique<providertest::ProviderHarness>();
        if (!harness_->serverStarted()) GTEST_SKIP() << harness_->skipReason();
        ASSERT_EQ(harness_->connect(), 0);
        services_ = std::make_unique<ProviderSyncServices>(harness_->cloud(), [this](const std::wstring& text) {
            std::lock_guard<std::mutex> lock(mu_);
            notifications_.push_back(text);
        }, harness_->rootWide());
        trash_ = harness_->sandbox().root() / "Trash";
        harness_->activity().reset();
        engine_ = std::make_unique<SyncEngine>(*services_, harness_->tasks(), harness_->root(), trash_, stop_,
                                               harness_->activity(), timings());
        loop_ = std::thread([this] {
            try {
                engine_->runWatchAndWait();
            } catch (...) {
                failed_ = true;
            }
        });
        // Opening the root lists it: the two top-level folders arrive as placeholders.
        ASSERT_TRUE(providertest::eventually(
            [&] { return providertest::run({"ls", harness_->root().string()}).out.find("我的书架") != std::string::npos; }));
    }
    void TearDown() override {
        stop_.store(true);
        if (loop_.joinable()) loop_.join();
        EXPECT_FALSE(failed_);
        engine_.reset();
        harness_.reset();
    }

    // The engine's pacing: short, so that the fallbacks (batches, stable passes) are quick too.
    virtual SyncTimings timings() const {
        SyncTimings fast;
        fast.batchPeriod = std::chrono::milliseconds(200);
        fast.copyPass = std::chrono::milliseconds(200);
        fast.refreshCheck = std::chrono::milliseconds(100);
        fast.refreshInterval = std::chrono::milliseconds(1000);
        fast.watcherPoll = std::chrono::milliseconds(100);
        fast.firstServicePause = std::chrono::milliseconds(100);
        fast.longestServicePause = std::chrono::milliseconds(1000);
        return fast;
    }

    static std::string ls(const std::filesystem::path& folder) { return providertest::run({"ls", "-a", folder.string()}).out; }
    static bool listed(const std::filesystem::path& folder, const std::string& name) {
        return ("\n" + ls(folder)).find("\n" + name + "\n") != std::string::npos;
    }
    static std::string state(const std::filesystem::path& p) { return providertest::xattr(p, "user.cloud.state"); }
    // The names in the shelf that are conflict copies of `stem`...`extension`.
    std::vector<std::string> conflictCopies(const std::string& stem, const std::string& extension) {
        const std::regex form(stem + R"( \(冲突副本 \d{4}-\d{2}-\d{2} \d{6}\))" + extension);
        std::vector<std::string> found;
        std::istringstream names(ls(shelf()));
        for (std::string name; std::getline(names, name);)
            if (std::regex_match(name, form)) found.push_back(name);
        return found;
    }
    std::filesystem::path shelf() const { return harness_->root() / "我的书架"; }
    std::filesystem::path library() const { return harness_->root() / "我的文库"; }
    // The service's records named `name` that are not deleted.
    std::vector<nlohmann::json> live(const std::string& name) {
        std::vector<nlohmann::json> found;
        for (const auto& r : harness_->server().records())
            if (r.value("name", "") == name && r.value("status", 0) == 0) found.push_back(r);
        return found;
    }
    // The first of them, or null.
    nlohmann::json liveRecord(const std::string& name) {
        const std::vector<nlohmann::json> found = live(name);
        return found.empty() ? nlohmann::json() : found.front();
    }
    std::vector<std::wstring> notifications() {
        std::lock_guard<std::mutex> lock(mu_);
        return notifications_;
    }

    std::unique_ptr<providertest::ProviderHarness> harness_;
    std::unique_ptr<ProviderSyncServices> services_;
    std::unique_ptr<SyncEngine> engine_;
    std::filesystem::path trash_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::thread loop_;
    std::mutex mu_;
    std::vector<std::wstring> notifications_;
};

}  // namespace skyfold::synctest
