// Pause, resume and the upload limit end to end: the real skyfold executable in a sandbox
// against the real skyfold-cloud, files copied into the mounted drive, the commands run as a
// user runs them. The service's traffic count (its test API) shows the bytes that arrived, and
// its pace keeps a large upload under way long enough to be paused.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iostream>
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

// Writes `size` random bytes to `path` a piece at a time (no copy of the whole in memory).
void writeRandomFile(const fs::path& path, std::size_t size, unsigned seed) {
    std::ofstream out(path, std::ios::binary);
    constexpr std::size_t Piece = 4u << 20;
    for (std::size_t done = 0; done < size; done += Piece)
        out << randomBytes(std::min(Piece, size - done), seed + static_cast<unsigned>(done / Piece));
    ASSERT_TRUE(out.good()) << path;
}

std::string md5Of(const fs::path& path) {
    const RunResult r = testsupport::run({"md5sum", path.string()});
    return r.exitCode == 0 ? r.out.substr(0, r.out.find(' ')) : "md5sum failed: " + r.err;
}

class PausedSync : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = testsupport::fuseUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
        server_ = std::make_unique<testsupport::CloudServer>(serverOptions_);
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
        return {"SKYFOLD_APP_SECRET=" + server_->appSecret(), "SKYFOLD_MAX_UPLOAD_KBPS=" + std::to_string(limitKib_)};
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

    // The upload bytes the service has taken since it started.
    std::uint64_t received() { return server_->transfers()["received"].get<std::uint64_t>(); }
    std::size_t savedCount(const std::string& name) {
        std::size_t count = 0;
        for (const auto& r : server_->records())
            count += r.value("name", "") == name && r.value("status", 0) == 0 ? 1 : 0;
        return count;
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
    unsigned limitKib_ = LimitKib;
    testsupport::CloudServer::Options serverOptions_;
};

TEST_F(PausedSync, APauseStopsALargeUploadWithinASecondAndResumeSavesItOnceWhole) {
    constexpr std::size_t BigBytes = 256u << 20;
    constexpr std::uint64_t Pace = 32u << 20;  // the service takes 32 MiB/s: about 8 s for the file
    limitKib_ = 0;
    server_->setConfig({{"object_bytes_per_second", Pace}});
    const fs::path source = box_.root() / "big-source.pdf";
    writeRandomFile(source, BigBytes, 1);
    startClient();
    const std::uint64_t before = received();
    fs::copy_file(source, drive() / "我的书架" / "big.pdf");
    ASSERT_TRUE(testsupport::eventually([&] { return received() - before > (32u << 20); }, 120s)) << client_->output();

    const RunResult paused = skyfold({"pause"});
    const auto pausedAt = std::chrono::steady_clock::now();
    ASSERT_EQ(paused.exitCode, 0) << paused.err;
    EXPECT_NE(paused.out.find("paused"), std::string::npos) << paused.out;
    // Watched until the count has stood still for 3 s: the last byte must have come within
    // a second of the pause.
    std::uint64_t last = received();
    auto lastMove = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - lastMove < 3s && std::chrono::steady_clock::now() - pausedAt < 30s) {
        std::this_thread::sleep_for(50ms);
        if (const std::uint64_t now = received(); now != last) {
            last = now;
            lastMove = std::chrono::steady_clock::now();
        }
    }
    const auto lastAfter = std::chrono::duration_cast<std::chrono::milliseconds>(lastMove - pausedAt);
    std::cout << "the last bytes arrived " << lastAfter.count() << " ms after the pause\n";
    EXPECT_LE(lastAfter, 1s) << "bytes still arrived " << lastAfter.count() << " ms after the pause";
    EXPECT_LT(last - before, BigBytes);
    EXPECT_EQ(savedCount("big.pdf"), 0u);

    const nlohmann::json s = status();
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["paused"], true);
    EXPECT_EQ(s["tasks"]["count"], 1) << s.dump(2);
    const RunResult plain = skyfold({"status"});
    EXPECT_NE(plain.out.find("Sync: paused"), std::string::npos) << plain.out;

    ASSERT_EQ(skyfold({"resume"}).exitCode, 0);
    ASSERT_TRUE(testsupport::eventually([&] { return savedRecord("big.pdf").is_object(); }, 120s)) << client_->output();
    const nlohmann::json record = savedRecord("big.pdf");
    const std::string expected = md5Of(source);
    EXPECT_EQ(md5Of(server_->dataFolder() / "store" / "objects" / record["fileUrl"].get<std::string>()), expected);
    EXPECT_EQ(record["fileMd5"], expected);
    EXPECT_EQ(record["fileSize"], BigBytes);
    // Saved once, and the upload went on where it stopped: every byte came once.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(savedCount("big.pdf"), 1u);
    EXPECT_EQ(received() - before, BigBytes);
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
    EXPECT_EQ(received(), 0u);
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

// A store gives up an upload whose body stops coming for long (here after 2 s): a pause
// longer than that ends the PUT, and after resume the file is sent again, without a failed
// attempt of its task, and saved once.
class LongPause : public PausedSync {
protected:
    LongPause() { serverOptions_.idleTimeoutSeconds = 2; }
};

TEST_F(LongPause, AnUploadTheStoreGaveUpWhilePausedIsSentAgainAfterResumeAndSavedOnce) {
    startClient();
    const std::string content = randomBytes(FileBytes, 3);
    std::ofstream(drive() / "我的书架" / "long.pdf", std::ios::binary) << content;
    ASSERT_TRUE(testsupport::eventually([&] { return received() > (2u << 20); }, 30s)) << client_->output();
    ASSERT_EQ(skyfold({"pause"}).exitCode, 0);
    std::this_thread::sleep_for(5s);
    const nlohmann::json s = status();
    EXPECT_EQ(s["tasks"]["count"], 1) << s.dump(2);
    ASSERT_EQ(skyfold({"resume"}).exitCode, 0);

    ASSERT_TRUE(testsupport::eventually([&] { return savedRecord("long.pdf").is_object(); }, 60s)) << client_->output();
    EXPECT_EQ(server_->object(savedRecord("long.pdf")["fileUrl"]), content);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(savedCount("long.pdf"), 1u);
    const std::string output = client_->output();
    EXPECT_NE(output.find("sending it again"), std::string::npos) << "the store did not end the paused upload\n"
                                                                  << output;
    EXPECT_EQ(output.find("文件上传失败"), std::string::npos) << "the task failed an attempt\n" << output;
}

}  // namespace
}  // namespace skyfold
