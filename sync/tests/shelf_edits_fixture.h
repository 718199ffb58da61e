// The mounted engine with the shelf's cloud id at hand and the helpers of tests that change
// files on both sides: the client's log is printed when a test fails, the pauses after a
// service that does not answer are short, and a listing can be repeated until a refresh shows
// what a test waits for.
#pragma once

#include <chrono>
#include <functional>
#include <iostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "provider/tests/provider_fixture.h"
#include "sync/tests/mounted_engine_fixture.h"
#include "tests/support/log_capture.h"

namespace skyfold::synctest {

class ShelfEditsTest : public MountedEngineTest {
protected:
    void SetUp() override {
        testsupport::LogCapture::install();
        MountedEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        shelfId_ = harness_->topFolderId("我的书架");
    }
    void TearDown() override {
        MountedEngineTest::TearDown();
        if (HasFailure()) std::cerr << testsupport::LogCapture::all();
    }
    SyncTimings timings() const override {
        SyncTimings fast = MountedEngineTest::timings();
        fast.longestServicePause = std::chrono::milliseconds(500);
        return fast;
    }

    static std::string cat(const std::filesystem::path& file) { return providertest::run({"cat", file.string()}).out; }
    static void write(const std::filesystem::path& file, const std::string& content) {
        ASSERT_EQ(providertest::run({"sh", "-c", "printf '%s' \"$1\" > \"$2\"", "sh", content, file.string()}).exitCode, 0);
    }
    // Lists `folder` until `condition` holds: each refresh makes the next listing ask the cloud.
    static bool afterRefresh(const std::filesystem::path& folder, const std::function<bool()>& condition) {
        return providertest::eventually([&] {
            ls(folder);
            return condition();
        }, std::chrono::seconds(30));
    }
    // Replies of a service that is there but too busy to answer (the task waits for it).
    static nlohmann::json busyReplies(int count) {
        nlohmann::json replies = nlohmann::json::array();
        for (int i = 0; i < count; ++i) replies.push_back({{"http_status", 503}, {"body", "busy"}});
        return replies;
    }

    std::string shelfId_;
};

}  // namespace skyfold::synctest
