// Credentials stay where they belong: the real client runs against skyfold-cloud, refreshes
// both of its tokens, lists, reads and uploads; afterwards no file it or its console left
// in its sandbox (log, console output, task file, staging folder, filter store) holds the
// access token, the user token, the refresh token (old or refreshed) or the application
// secret, and the settings, task and log files are private to the user (mode 0600).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "cloud/user_info.h"
#include "host/tests/process_sandbox.h"
#include "platform/text.h"
#include "tests/support/cloud_server.h"
#include "tests/support/programs.h"

namespace skyfold {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string Banner = "Press ctrl-C to stop gracefully\n-------------------------------\n";

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The secret as it might be written: UTF-8 and UTF-16LE (task file, identities).
std::vector<std::string> encodings(const std::string& secret) {
    return {secret, encodeUtf16le(utf8ToWide(secret))};
}

unsigned modeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
}

TEST(SecretsTest, NoCredentialLeavesTheSettingsFile) {
    if (auto reason = testsupport::fuseUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    hosttest::Sandbox box;
    testsupport::CloudServer server;
    if (!server.started()) GTEST_SKIP() << server.skipReason();
    const fs::path userInfoFile = box.root() / "config" / "brivon" / "user_info";
    server.createUser(userInfoFile);
    UserInfo first;
    ASSERT_TRUE(readUserInfo(first, userInfoFile));
    std::string libraryId;
    for (const auto& r : server.records()) {
        if (r["name"] == "我的文库") libraryId = r["cloudId"];
    }
    ASSERT_FALSE(libraryId.empty());
    const std::string content = "bytes of a book in the cloud";
    server.createFile(libraryId, "book.txt", content);
    // Both tokens expire at once: the client refreshes them through the refresh token.
    server.expireTokens("user");
    server.expireTokens("access");

    hosttest::StartOptions options;
    options.addEnvironment = {"SKYFOLD_APP_SECRET=" + server.appSecret()};
    hosttest::Child client(box, {}, options);
    ASSERT_TRUE(client.waitForOutput(Banner, 30s)) << client.output();
    const fs::path library = box.home() / "BrivonDrive" / "我的文库";
    // The banner comes before the drive is connected and listed.
    ASSERT_TRUE(testsupport::eventually([&] { return testsupport::run({"ls", library.string()}).exitCode == 0; }, 60s))
        << client.output();
    EXPECT_EQ(testsupport::run({"cat", (library / "book.txt").string()}).out, content);
    const fs::path source = box.root() / "notes.txt";
    std::ofstream(source) << "notes to upload";
    ASSERT_EQ(testsupport::run({"cp", source.string(), library.string()}).exitCode, 0);
    const bool uploaded = testsupport::eventually(
        [&] {
            for (const auto& r : server.records()) {
                if (r["name"] == "notes.txt" && r["status"] == 0 && !r["fileUrl"].get<std::string>().empty()) return true;
            }
            return false;
        },
        60s);
    EXPECT_TRUE(uploaded) << client.output();
    EXPECT_EQ(hosttest::runToExit(box, {"-stop"}), 0);
    EXPECT_TRUE(client.waitExit(30s).has_value()) << client.output();

    UserInfo refreshed;
    ASSERT_TRUE(readUserInfo(refreshed, userInfoFile));
    EXPECT_NE(refreshed.token, first.token) << "the access token was not refreshed";
    EXPECT_NE(refreshed.userToken, first.userToken) << "the user token was not refreshed";
    const std::vector<std::pair<const char*, std::string>> secrets = {
        {"access token", first.token},          {"user token", first.userToken},
        {"refresh token", first.refresh_token}, {"refreshed access token", refreshed.token},
        {"refreshed user token", refreshed.userToken}, {"refreshed refresh token", refreshed.refresh_token},
        {"application secret", server.appSecret()},
    };
    // Every file of the sandbox but the settings file itself (and its atomic-write temporaries).
    std::size_t scanned = 0;
    for (auto it = fs::recursive_directory_iterator(box.root()); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file() || it->path().parent_path() == userInfoFile.parent_path()) continue;
        const std::string text = readAll(it->path());
        ++scanned;
        for (const auto& [what, value] : secrets) {
            ASSERT_GE(value.size(), 8u) << what;
            for (const auto& form : encodings(value))
                EXPECT_EQ(text.find(form), std::string::npos) << what << " found in " << it->path();
        }
    }
    const fs::path bin = box.executable().parent_path();
    // The log, the console output and the task file were among the files read.
    EXPECT_FALSE(readAll(bin / "log" / "sky_fold.log").empty());
    EXPECT_NE(client.output().find(Banner), std::string::npos);
    ASSERT_TRUE(fs::exists(bin / "TaskQueueData.dat"));
    EXPECT_GE(scanned, 3u);

    EXPECT_EQ(modeOf(userInfoFile), 0600u);
    EXPECT_EQ(modeOf(bin / "TaskQueueData.dat"), 0600u);
    EXPECT_EQ(modeOf(bin / "log" / "sky_fold.log"), 0600u);
}

}  // namespace
}  // namespace skyfold
