// The file managers' emblem code (filemanager/skyfold_emblems.py, run with python3 as a
// program: the same reader thread and state rules the extension uses; then loaded as Nautilus
// loads it, under Nautilus's own bindings; and Dolphin's plugin) against the real client and its
// mount, with the service stopped: it answers at once from the drive's own records and hydrates
// nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/tests/process_sandbox.h"
#include "tests/support/build_paths.h"
#include "tests/support/cloud_server.h"
#include "tests/support/programs.h"

namespace skyfold {
namespace {

using namespace std::chrono_literals;
using hosttest::Child;
using hosttest::Sandbox;
namespace fs = std::filesystem;
using testsupport::RunResult;
using testsupport::xattr;

// The client's output is waited on for this text before the drive is used.
const std::string& Banner = hosttest::ClientBanner;
const std::string Script = std::string(testsupport::sourceDir()) + "/filemanager/skyfold_emblems.py";
const std::string NautilusDriver = std::string(testsupport::sourceDir()) + "/filemanager/tests/nautilus_driver.py";

class EmblemsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test is skipped when FUSE cannot be used, and then when python3 lacks os.getxattr,
        // which the script reads the attributes with.
        if (const std::string why = testsupport::fuseUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
        if (testsupport::run({"python3", "-c", "import os; os.getxattr"}).exitCode != 0)
            GTEST_SKIP() << "python3 with os.getxattr is not available";
        server_ = std::make_unique<testsupport::CloudServer>();
        if (!server_->started()) GTEST_SKIP() << server_->skipReason();
        // The server's user is written into the sandbox's config folder before the client starts.
        server_->createUser(box_.root() / "config" / "brivon" / "user_info");
        // The library folder's cloud id is found by its name among the server's records; the test
        // files are created under it.
        for (const auto& r : server_->records())
            if (r.value("name", "") == "我的文库") library_ = r.value("cloudId", "");
        ASSERT_FALSE(library_.empty());
    }
    void TearDown() override {
        // Only a client that is still running is stopped, via `skyfold -stop`. If it does not exit
        // within 90 s, its output is reported.
        if (client_ && client_->running()) {
            skyfold({"-stop"});
            EXPECT_TRUE(client_->waitExit(90s)) << client_->output();
        }
    }
    // Every command run gets the server's app secret in its environment.
    RunResult skyfold(const std::vector<std::string>& args) { return hosttest::runSkyfold(box_, args, {"SKYFOLD_APP_SECRET=" + server_->appSecret()}); }
    fs::path drive() const { return box_.home() / "BrivonDrive"; }

    Sandbox box_;
    std::unique_ptr<testsupport::CloudServer> server_;
    std::unique_ptr<Child> client_;
    std::string library_;
};

TEST_F(EmblemsTest, AFolderOfCloudFilesAnswersAtOnceWhileTheServiceIsDownAndNothingIsDownloaded) {
    constexpr int CloudFiles = 30;
    // This creates 30 files of 200000 bytes each, every one filled with a single letter cycling
    // from a to z.
    for (int i = 0; i < CloudFiles; ++i) server_->createFile(library_, "book-" + std::to_string(i) + ".txt", std::string(200000, 'a' + i % 26));
    server_->createFile(library_, "read.txt", "read me");
    server_->createFile(library_, "kept.txt", "keep me");
    hosttest::StartOptions options;
    options.addEnvironment = {"SKYFOLD_APP_SECRET=" + server_->appSecret()};
    client_ = std::make_unique<Child>(box_, std::vector<std::string>{}, options);
    ASSERT_TRUE(client_->waitForOutput(Banner, 20s)) << client_->output();
    // The root attribute appearing is what the test waits on before it touches the drive.
    ASSERT_TRUE(testsupport::eventually([&] { return !xattr(drive(), "user.cloud.state").empty(); }, 30s));
    const fs::path folder = drive() / "我的文库";
    // The folder is listed and read.txt is read while the service is still up. kept.txt is pinned
    // and waited on until it is hydrated, which gives the "kept" state below.
    ASSERT_EQ(testsupport::run({"ls", folder.string()}).exitCode, 0);
    ASSERT_EQ(testsupport::run({"cat", (folder / "read.txt").string()}).out, "read me");
    ASSERT_EQ(skyfold({"pin", (folder / "kept.txt").string()}).exitCode, 0);
    ASSERT_TRUE(testsupport::eventually(
        [&] { return xattr(folder / "kept.txt", "user.cloud.state") == "placeholder in-sync hydrated"; }, 30s));

    server_->stop();
    // The service is stopped first, so new.txt exists only locally and is expected to show as
    // syncing.
    std::ofstream(drive() / "我的书架" / "new.txt") << "not in the cloud yet";

    // The item list follows the interpreter and the script. argv.begin() + 2 later passes the same
    // items to the other probes, and argv.size() - 2 counts them.
    std::vector<std::string> argv{"python3", Script, folder.string(), (drive() / "我的书架" / "new.txt").string(),
                                  (folder / "read.txt").string(), (folder / "kept.txt").string()};
    for (int i = 0; i < CloudFiles; ++i) argv.push_back((folder / ("book-" + std::to_string(i) + ".txt")).string());
    const auto started = std::chrono::steady_clock::now();
    const RunResult r = testsupport::run(argv);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // Reading attributes of the drive's own records: no network wait (a download of a file with
    // the service down would take far longer than this before failing).
    EXPECT_LT(took, 5s);

    std::map<std::string, std::pair<std::string, std::string>> shown;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // Each line is path, TAB, state, TAB, emblem. a is the first tab and b the last, so the
        // middle field is the state and the last field the emblem.
        const auto a = line.find('\t'), b = line.rfind('\t');
        shown[line.substr(0, a)] = {line.substr(a + 1, b - a - 1), line.substr(b + 1)};
    }
    using Expected = std::pair<std::string, std::string>;
    // Expected: the folder and the file that was read are in sync, the local-only file is syncing,
    // the pinned file is kept, and every book is cloud-only.
    EXPECT_EQ(shown[folder.string()], Expected("in-sync", "emblem-default")) << xattr(folder, "user.cloud.state");
    EXPECT_EQ(shown[(drive() / "我的书架" / "new.txt").string()], Expected("syncing", "emblem-synchronizing"));
    EXPECT_EQ(shown[(folder / "read.txt").string()], Expected("in-sync", "emblem-default"));
    EXPECT_EQ(shown[(folder / "kept.txt").string()], Expected("kept", "emblem-favorite"));
    for (int i = 0; i < CloudFiles; ++i) {
        const fs::path file = folder / ("book-" + std::to_string(i) + ".txt");
        EXPECT_EQ(shown[file.string()], Expected("cloud-only", "emblem-web")) << file;
    }

    // Dolphin's plugin, where it was built, says the same through the same attributes.
    const fs::path probe = fs::path(testsupport::binaryDir()) / "tests" / "skyfold-overlay-probe";
    const fs::path plugin = fs::path(testsupport::binaryDir()) / "filemanager" / "dolphin" / "skyfoldoverlayplugin.so";
    // The plugin check runs only when both the probe and the plugin are built. Otherwise a skipped
    // line is printed and the test goes on.
    if (fs::exists(probe) && fs::exists(plugin)) {
        // SKYFOLD_DRIVE points the probe at the sandbox's drive, and the offscreen platform lets
        // Qt run without a display.
        std::vector<std::string> asked{"env", "SKYFOLD_DRIVE=" + drive().string(), "QT_QPA_PLATFORM=offscreen",
                                       probe.string(), plugin.string()};
        asked.insert(asked.end(), argv.begin() + 2, argv.end());
        const auto askedAt = std::chrono::steady_clock::now();
        const RunResult d = testsupport::run(asked);
        EXPECT_LT(std::chrono::steady_clock::now() - askedAt, 5s);
        ASSERT_EQ(d.exitCode, 0) << d.out << d.err;
        std::istringstream answers(d.out);
        std::size_t count = 0;
        for (std::string line; std::getline(answers, line); ++count) {
            const std::string path = line.substr(0, line.find('\t'));
            // The probe prints path, TAB, emblem, and that emblem must equal the one the script
            // showed for the same path.
            EXPECT_EQ(line.substr(line.find('\t') + 1), shown[path].second) << path;
        }
        EXPECT_EQ(count, argv.size() - 2);
    } else {
        std::cout << "[  SKIPPED ] Dolphin's overlay plugin: not built (KIO development files not installed)\n";
    }

    // Nautilus's own bindings, where python3-nautilus is installed: the extension's provider
    // asked as Nautilus asks (filemanager/tests/nautilus_driver.py) gives the same emblems,
    // answering each new item later from its reader thread and again at once.
    std::string nautilusSkip = "no python3 with gi";
    // python3 on PATH is tried first, then /usr/bin/python3; the first interpreter that imports gi
    // and is not skipped is used.
    for (const std::string python : {"python3", "/usr/bin/python3"}) {
        if (testsupport::run({python, "-c", "import gi"}).exitCode != 0) continue;
        std::vector<std::string> asked{"env", "SKYFOLD_DRIVE=" + drive().string(), python, NautilusDriver, Script};
        asked.insert(asked.end(), argv.begin() + 2, argv.end());
        const auto askedAt = std::chrono::steady_clock::now();
        const RunResult n = testsupport::run(asked);
        // Exit code 77 is taken as a skip: the driver's output becomes the reason and the next
        // interpreter is tried.
        if (n.exitCode == 77) {
            nautilusSkip = n.out;
            continue;
        }
        // Clearing the reason means no skipped line is printed for Nautilus.
        nautilusSkip.clear();
        EXPECT_LT(std::chrono::steady_clock::now() - askedAt, 10s);
        ASSERT_EQ(n.exitCode, 0) << n.out << n.err;
        std::istringstream answers(n.out);
        std::size_t count = 0;
        for (std::string line; std::getline(answers, line); ++count) {
            // The four fields are path, emblem, how the first request was answered, and how the
            // second was answered.
            std::vector<std::string> fields;
            std::istringstream parts(line);
            for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
            ASSERT_EQ(fields.size(), 4u) << line;
            EXPECT_EQ(fields[1], shown[fields[0]].second) << fields[0];
            EXPECT_EQ(fields[2], "later") << fields[0] << ": the first request read on Nautilus's thread";
            EXPECT_EQ(fields[3], "complete") << fields[0] << ": the second request was not answered from the cache";
        }
        EXPECT_EQ(count, argv.size() - 2);
        break;
    }
    if (!nautilusSkip.empty()) std::cout << "[  SKIPPED ] Nautilus's bindings: " << nautilusSkip << "\n";

    // After all three readers, every book must still be dehydrated.
    for (int i = 0; i < CloudFiles; ++i) {
        const fs::path file = folder / ("book-" + std::to_string(i) + ".txt");
        EXPECT_EQ(xattr(file, "user.cloud.state"), "placeholder in-sync dehydrated") << "hydrated: " << file;
    }
    // Nothing asked the client for their content either (a download with the service down
    // fails fast and leaves the state as it was, so the requests are looked for).
    ASSERT_NE(client_->output().find("Received data request"), std::string::npos)
        << "the client's data requests (read.txt's at least) are not in its output";
    std::istringstream log(client_->output());
    // No data request line may name a book file.
    for (std::string line; std::getline(log, line);)
        EXPECT_FALSE(line.find("Received data request") != std::string::npos && line.find("book-") != std::string::npos)
            << line;
}

}  // namespace
}  // namespace skyfold
