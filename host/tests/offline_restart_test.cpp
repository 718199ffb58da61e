// The skyfold executable against skyfold-cloud when the service goes away: the client is
// killed while its uploads wait for the service, and started again once the service is back.
#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "cloud/hashing.h"
#include "host/tests/process_sandbox.h"
#include "tests/support/cloud_server.h"
#include "tests/support/programs.h"

namespace skyfold {
namespace {

using namespace std::chrono_literals;
using hosttest::Child;
using hosttest::Sandbox;
namespace fs = std::filesystem;

// An empty result means the client has not yet recorded a cloud id on the file, which the test
// reads as "not uploaded yet".
std::string cloudId(const fs::path& file) { return testsupport::xattr(file, "user.cloud.id"); }

using testsupport::MountCleanup;

TEST(OfflineRestartTest, KilledWhileUploadsWaitForTheServiceEverythingIsSavedAfterARestart) {
    const std::string fuse = testsupport::fuseUnavailableReason();
    if (!fuse.empty()) GTEST_SKIP() << fuse;
    testsupport::CloudServer server;
    if (!server.started()) GTEST_SKIP() << server.skipReason();
    Sandbox box;
    server.createUser(box.root() / "config" / "brivon" / "user_info");
    hosttest::StartOptions options;
    options.addEnvironment = {"SKYFOLD_APP_SECRET=" + server.appSecret(), "SKYFOLD_LONGEST_RETRY_PAUSE_MS=500"};
    const fs::path root = box.home() / "BrivonDrive";
    const fs::path shelf = root / "我的书架";
    // Declared after the sandbox, so it is destroyed before the sandbox is.
    MountCleanup cleanup{root};

    constexpr int Files = 8;
    std::vector<fs::path> sources;
    for (int i = 0; i < Files; ++i) {
        sources.push_back(box.root() / "src" / ("book" + std::to_string(i) + ".txt"));
        fs::create_directories(sources.back().parent_path());
        // File i holds "book i" followed by i*1000 'b's, e.g. book3.txt is "book 3" plus 3000
        // bytes, so every file has its own content and MD5.
        std::ofstream(sources.back(), std::ios::binary) << "book " << i << std::string(i * 1000, 'b');
    }
    {
        Child client(box, {}, options);
        ASSERT_TRUE(testsupport::eventually([&] { return testsupport::run({"ls", shelf.string()}).exitCode == 0; }, 30s))
            << client.output();
        ASSERT_EQ(testsupport::run({"cp", sources[0].string(), shelf.string()}).exitCode, 0);
        // The first copy is made while the service is up, proving the mount and upload path work
        // before the outage.
        ASSERT_TRUE(testsupport::eventually([&] { return !cloudId(shelf / sources[0].filename()).empty(); }, 30s)) << client.output();

        // With the service gone, the other seven copies can only be queued.
        server.stop();
        std::vector<std::string> copy = {"cp"};
        for (int i = 1; i < Files; ++i) copy.push_back(sources[i].string());
        copy.push_back(shelf.string());
        ASSERT_EQ(testsupport::run(copy).exitCode, 0);
        // Long enough for the copies to be seen and their uploads to wait for the service.
        std::this_thread::sleep_for(4s);
        for (int i = 1; i < Files; ++i) EXPECT_TRUE(cloudId(shelf / sources[i].filename()).empty());
        // SIGKILL allows no shutdown work, so the queued uploads must already be kept somewhere
        // the next start finds.
        client.signal(SIGKILL);
        client.waitExit(10s);
    }

    server.start();
    Child again(box, {}, options);
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            for (const fs::path& source : sources)
                if (cloudId(shelf / source.filename()).empty()) return false;
            return true;
        },
        60s))
        << again.output();
    const nlohmann::json records = server.records();
    for (const fs::path& source : sources) {
        SCOPED_TRACE(source.filename().string());
        std::size_t saved = 0;
        for (const auto& r : records) {
            // Records whose status is not 0 are skipped; counting exactly one live record per name
            // catches an upload that was repeated after the restart.
            if (r.value("name", "") != source.filename().string() || r.value("status", 0) != 0) continue;
            ++saved;
            EXPECT_EQ(r.value("cloudId", ""), cloudId(shelf / source.filename()));
            std::ifstream in(source, std::ios::binary);
            const std::string content{std::istreambuf_iterator<char>(in), {}};
            // The MD5 the service stored must match the source file, so a truncated or mixed-up
            // upload fails.
            EXPECT_EQ(r.value("fileMd5", ""), md5Hex(content));
        }
        EXPECT_EQ(saved, 1u);
    }
    EXPECT_EQ(hosttest::runToExit(box, {"-stop"}), 0);
    EXPECT_EQ(again.waitExit(30s), 1) << again.output();
}

}  // namespace
}  // namespace skyfold
