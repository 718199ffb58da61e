// Pause, resume and the upload limit end to end: the real skyfold executable in a sandbox
// against the real skyfold-cloud, files copied into the mounted drive, the commands run as a
// user runs them. The service's unfinished uploads (".incoming-*" in its object folder) show
// the bytes that arrived.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/tests/process_sandbox.h"
#include "tests/support/cloud_server.h"
#include "tests/support/programs.h"

namespace skyfold {
namespace {

using namespace std::chrono_literals;
using hosttest::Child;
using hosttest::Sandbox;
namespace fs = std::filesystem;
using testsupport::RunResult;

const std::string& Banner = hosttest::ClientBanner;
constexpr std::size_t FileBytes = 16u << 20;
constexpr unsigned LimitKib = 4096;  // 4 MiB/s: the file takes about 3 s to send

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t v = random();
        std::memcpy(bytes.data() + i, &v, 8);
    }
    return bytes;
}

class PausedSync : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = testsupport::fuseUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
        server_ = std::make_unique<testsupport::CloudServer>();
        if (!server_->started()) GTEST_SKIP() << server_->skipReason();
        server_->createUser(box_.root() / "config" / "brivon" / "user_info");
    }
    void TearDown() override {
        if (client_ && client_->running()) {
            skyfold({"-stop"});
            EXPECT_TRUE(client_->waitExit(90s)) << client_->output();
        }
    }

    RunResult skyfold(const std::vector<std::string>& args) { return hosttest::runSkyfold(box_, args, env()); }
    std::vector<std::string> env() const {
        return {"SKYFOLD_APP_SECRET=" + server_->appSecret(), "SKYFOLD_MAX_UPLOAD_KBPS=" + std::to_string(LimitKib)};
    }
    void startClient() {
        hosttest::StartOptions options;
        options.addEnvironment = env();
        client_ = std::make_unique<Child>(box_, std::vector<std::string>{}, options);
        ASSERT_TRUE(client_->waitForOutput(Banner, 20s)) << client_->output();
        ASSERT_TRUE(testsupport::eventually(
            [&] { return !testsupport::xattr(drive(), "user.cloud.state").empty(); }, 30s))
            << "the drive was not mounted\n" << client_->output();
    }
    void stopClient() {
        EXPECT_EQ(skyfold({"-stop"}).exitCode, 0);
        EXPECT_TRUE(client_->waitExit(60s)) << client_->output();
        client_.reset();
    }
    fs::path drive() const { return box_.home() / "BrivonDrive"; }

    // The bytes of uploads the service is receiving now.
    std::uintmax_t arriving() const {
        std::uintmax_t total = 0;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(server_->dataFolder() / "store" / "objects", error))
            if (entry.path().filename().string().starts_with(".incoming-")) total += entry.file_size(error);
        return total;
    }
    nlohmann::json savedRecord(const std::string& name) {
        for (const auto& r : server_->records())
            if (r.value("name", "") == name && r.value("status", 0) == 0 && !r.value("fileUrl", "").empty()) return r;
        return nullptr;
    }
    nlohmann::json status() {
        const RunResult r = skyfold({"status", "--json"});
        return r.exitCode == 0 ? nlohmann::json::parse(r.out, nullptr, false) : nlohmann::json();
    }

    Sandbox box_;
    std::unique_ptr<testsupport::CloudServer> server_;
    std::unique_ptr<Child> client_;
};

TEST_F(PausedSync, APauseStopsARunningUploadWithinASecondAndResumeSavesItWhole) {
    startClient();
    const std::string content = randomBytes(FileBytes, 1);
    std::ofstream(drive() / "我的书架" / "big.pdf", std::ios::binary) << content;
    ASSERT_TRUE(testsupport::eventually([&] { return arriving() > (1u << 20); }, 30s)) << client_->output();

    const RunResult paused = skyfold({"pause"});
    ASSERT_EQ(paused.exitCode, 0) << paused.err;
    EXPECT_NE(paused.out.find("paused"), std::string::npos) << paused.out;
    std::this_thread::sleep_for(1s);
    const std::uintmax_t afterOneSecond = arriving();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(arriving(), afterOneSecond) << "bytes still arrive more than a second after the pause";
    EXPECT_LT(afterOneSecond, FileBytes);
    EXPECT_TRUE(savedRecord("big.pdf").is_null());

    const nlohmann::json s = status();
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["paused"], true);
    EXPECT_EQ(s["limits"]["uploadBytesPerSecond"], LimitKib * 1024);
    EXPECT_EQ(s["tasks"]["count"], 1) << s.dump(2);
    const RunResult plain = skyfold({"status"});
    EXPECT_NE(plain.out.find("Sync: paused"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("Limits: upload 4.0 MiB/s, download none"), std::string::npos) << plain.out;

    ASSERT_EQ(skyfold({"resume"}).exitCode, 0);
    ASSERT_TRUE(testsupport::eventually([&] { return savedRecord("big.pdf").is_object(); }, 60s)) << client_->output();
    EXPECT_EQ(server_->object(savedRecord("big.pdf")["fileUrl"]), content);
    EXPECT_EQ(client_->output().find("文件上传失败"), std::string::npos)
        << "the paused upload did not go on where it stopped\n" << client_->output();
    EXPECT_EQ(status()["paused"], false);
}

TEST_F(PausedSync, ARestartStaysPausedAndTheLimitHoldsAfterResume) {
    startClient();
    ASSERT_EQ(skyfold({"pause"}).exitCode, 0);
    stopClient();
    startClient();
    EXPECT_EQ(status()["paused"], true);

    // Nothing goes out while paused: the new file waits in the queue.
    const std::string content = randomBytes(FileBytes, 2);
    std::ofstream(drive() / "我的文库" / "later.pdf", std::ios::binary) << content;
    ASSERT_TRUE(testsupport::eventually([&] { return status()["tasks"]["count"] == 1; }, 30s)) << client_->output();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(arriving(), 0u);
    EXPECT_TRUE(savedRecord("later.pdf").is_null());

    const auto resumed = std::chrono::steady_clock::now();
    ASSERT_EQ(skyfold({"resume"}).exitCode, 0);
    ASSERT_TRUE(testsupport::eventually([&] { return savedRecord("later.pdf").is_object(); }, 60s)) << client_->output();
    // 16 MiB at 4 MiB/s, the first second's budget spent at once: at least 3 s.
    EXPECT_GE(std::chrono::steady_clock::now() - resumed, 2800ms);
    EXPECT_EQ(server_->object(savedRecord("later.pdf")["fileUrl"]), content);

    // Resumed for good: after another restart it is not paused.
    stopClient();
    startClient();
    EXPECT_EQ(status()["paused"], false);
}

}  // namespace
}  // namespace skyfold
