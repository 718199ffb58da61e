// The skyfold executable end to end: each test runs it in a sandbox of its own (home,
// runtime folder, XDG folders, TMPDIR, a copy of the executable) and drives it as a user would.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "host/command_message.h"
#include "host/entry_point.h"
#include "host/tests/process_sandbox.h"
#include "platform/command_socket.h"
#include "platform/named_mutex.h"
#include "tests/support/cloud_server.h"
#include "tests/support/programs.h"

namespace skyfold {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using hosttest::Child;
using hosttest::Sandbox;
namespace fs = std::filesystem;

// Children that run as another user need a sandbox that user can reach.
const fs::path SharedTemp = "/tmp";

const std::string Banner = "Press ctrl-C to stop gracefully\n-------------------------------\n";

// Starts the running instance and waits until its command socket answers.
void waitUntilRunning(Child& client, const Sandbox& box) {
    ASSERT_TRUE(client.waitForOutput(Banner, 20s)) << client.output();
    // An empty command line is read and ignored; once it is handled the server is up.
    ASSERT_TRUE(hosttest::sendAndWaitHandled(box.socketPath(), encodeCommandMessage(L"")));
    ASSERT_TRUE(client.running());
}

TEST(EntryPointTest, FirstLaunchWithArgumentsStartsNothing) {
    const std::vector<std::vector<std::string>> cases = {{"-stop"}, {"hello"}, {"a b", "c"}};
    for (const auto& args : cases) {
        Sandbox box;
        EXPECT_EQ(hosttest::runToExit(box, args), 0) << args[0];
        EXPECT_FALSE(fs::exists(box.home() / "BrivonDrive")) << args[0];
        EXPECT_FALSE(fs::exists(box.socketPath())) << args[0];
    }
}

TEST(EntryPointTest, FullRunEndsWithExitCodeOneOnEveryKindOfStop) {
    struct Case {
        const char* name;
        std::vector<std::string> laterLaunch;  // empty: stop with `signal` instead
        int signal;
    };
    const Case cases[] = {
        {"later launch with -stop", {"-stop"}, 0},
        {"-stop among other arguments", {"x", "a-stopb"}, 0},
        {"SIGTERM", {}, SIGTERM},
        {"SIGINT", {}, SIGINT},
        {"SIGHUP", {}, SIGHUP},
    };
    for (const auto& c : cases) {
        Sandbox box;
        Child client(box, {});
        waitUntilRunning(client, box);
        EXPECT_TRUE(fs::is_directory(box.home() / "BrivonDrive")) << c.name;
        if (c.laterLaunch.empty()) {
            client.signal(c.signal);
        } else {
            EXPECT_EQ(hosttest::runToExit(box, c.laterLaunch), 0) << c.name;
        }
        EXPECT_EQ(client.waitExit(20s), 1) << c.name << "\n" << client.output();
        const std::string out = client.output();
        EXPECT_EQ(out.rfind("start\n" + Banner, 0), 0u) << c.name << ": the start line, then the banner\n" << out;
        EXPECT_EQ(out.find("收到-stop命令\n") != std::string::npos, !c.laterLaunch.empty()) << c.name << "\n" << out;
        std::ifstream log(box.executable().parent_path() / "log" / "sky_fold.log");
        const std::string logText{std::istreambuf_iterator<char>(log), {}};
        EXPECT_NE(logText.find("[INF]"), std::string::npos) << c.name << ": the log file beside the executable\n" << logText;
        EXPECT_NE(logText.find("] start\n"), std::string::npos) << c.name << "\n" << logText;
    }
}

// A stop ends the client at once even while a download runs that would take minutes.
TEST(EntryPointTest, StopDuringADownloadEndsTheClientAtOnce) {
    if (auto reason = testsupport::fuseUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    Sandbox box;
    testsupport::CloudServer server;
    if (!server.started()) GTEST_SKIP() << server.skipReason();
    server.createUser(box.root() / "config" / "brivon" / "user_info");
    std::string library;
    for (const auto& r : server.records()) {
        if (r.value("parentFolderId", "") == "0" && r.value("name", "") == "我的文库") library = r.value("cloudId", "");
    }
    server.createFile(library, "slow.bin", std::string(3 * 1024 * 1024, 's'));
    hosttest::StartOptions options;
    options.addEnvironment = {"SKYFOLD_APP_SECRET=" + server.appSecret(), "SKYFOLD_PRODUCT_URL=" + server.baseUrl()};
    Child client(box, {}, options);
    waitUntilRunning(client, box);
    const fs::path file = box.home() / "BrivonDrive" / "我的文库" / "slow.bin";
    // The drive is mounted and listed shortly after the start.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         testsupport::run({"ls", file.parent_path().string()}).out != "slow.bin\n" && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(testsupport::run({"ls", file.parent_path().string()}).out, "slow.bin\n") << client.output();
    // The object arrives up to its first mebibyte, then nothing more for two minutes.
    server.setFaults("/object/", nlohmann::json::array({{{"stall_after", 1024 * 1024}, {"stall_ms", 120000}}}));
    auto reader = testsupport::start({"cat", file.string()});
    char progress[64];
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (::getxattr(file.c_str(), "user.cloud.progress", progress, sizeof progress) <= 0 &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_GT(::getxattr(file.c_str(), "user.cloud.progress", progress, sizeof progress), 0) << client.output();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(hosttest::runToExit(box, {"-stop"}), 0);
    EXPECT_EQ(client.waitExit(60s), 1) << client.output();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "the stop waited for the download";
    EXPECT_NE(testsupport::wait(reader).exitCode, 0);
}

TEST(EntryPointTest, LaterLaunchesWithoutStopLeaveTheClientRunning) {
    Sandbox box;
    Child client(box, {});
    waitUntilRunning(client, box);
    const std::vector<std::vector<std::string>> launches = {{}, {"-STOP"}, {"hello", "world"}, {std::string(300, 'z')}};
    for (const auto& args : launches) {
        EXPECT_EQ(hosttest::runToExit(box, args), 0) << (args.empty() ? "no arguments" : args[0]);
    }
    // Every launch above has been handled once this one is; the client polls its stop flag
    // once a second, so a wrongly set flag would have ended it within the pause.
    ASSERT_TRUE(hosttest::sendAndWaitHandled(box.socketPath(), encodeCommandMessage(L"")));
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(client.running()) << client.output();
    EXPECT_EQ(hosttest::runToExit(box, {"-stop"}), 0);
    EXPECT_EQ(client.waitExit(20s), 1);
}

TEST(EntryPointTest, LaterLaunchForwardsItsCommandLineVerbatim) {
    Sandbox box;
    // The test plays the running instance: it holds the mutex and serves the socket.
    NamedMutex held = NamedMutex::create(SingleInstanceMutexName, box.runtime());
    ASSERT_EQ(held.outcome(), NamedMutex::Outcome::Created);
    EXPECT_EQ(hosttest::runToExit(box, {"-stop"}), 0) << "no socket yet: nothing to forward to";

    CommandSocketServer server(box.socketPath());
    std::mutex mutex;
    std::vector<std::string> received;
    std::thread serving([&] {
        server.serve([&](std::string_view bytes) {
            std::lock_guard lock(mutex);
            received.emplace_back(bytes);
        });
    });
    struct Case {
        std::vector<std::string> args;
        std::wstring text;
    };
    const Case cases[] = {
        {{}, L""},
        {{"x y", "z"}, L"x y z"},
        {{"-stop"}, L"-stop"},
        {{"我的书架", "\xF0\x9F\x98\x80"}, L"我的书架 \U0001F600"},
    };
    for (const auto& c : cases) EXPECT_EQ(hosttest::runToExit(box, c.args), 0);
    // Each launch waits for nothing: the last message may still be in the server's hands.
    ASSERT_TRUE(hosttest::sendAndWaitHandled(box.socketPath(), "end"));
    server.stop();
    serving.join();

    ASSERT_EQ(received.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(received[i], encodeCommandMessage(cases[i].text)) << i;
}

TEST(EntryPointTest, AnotherUserCannotStopTheClient) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another uid needs root";
    Sandbox box(SharedTemp);
    Child client(box, {});
    waitUntilRunning(client, box);
    // Open the way to the socket so that only the peer check stands between the two users.
    const auto traversable = fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec;
    fs::permissions(box.root(), traversable);
    fs::permissions(box.runtime(), traversable);
    fs::permissions(box.socketPath(), fs::perms::all);

    EXPECT_EQ(hosttest::sendAsOtherUser(box.socketPath(), encodeCommandMessage(L"-stop"), 65534, 65534), 0);
    ASSERT_TRUE(hosttest::sendAndWaitHandled(box.socketPath(), encodeCommandMessage(L"")));
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(client.running()) << client.output();

    ASSERT_TRUE(hosttest::sendAndWaitHandled(box.socketPath(), encodeCommandMessage(L"-stop")));
    EXPECT_EQ(client.waitExit(20s), 1);
}

TEST(EntryPointTest, NextStartReplacesTheSocketOfAKilledInstance) {
    Sandbox box;
    {
        Child crashed(box, {});
        waitUntilRunning(crashed, box);
        crashed.signal(SIGKILL);
        ASSERT_TRUE(crashed.waitExit(10s));
    }
    ASSERT_TRUE(fs::exists(box.socketPath()));
    EXPECT_EQ(hosttest::runToExit(box, {"-stop"}), 0) << "a stale socket is no running instance";

    Child client(box, {});
    waitUntilRunning(client, box);
    EXPECT_EQ(hosttest::runToExit(box, {"-stop"}), 0);
    EXPECT_EQ(client.waitExit(20s), 1);
}

TEST(EntryPointTest, ErrorDuringTheRunExitsWithZeroAndIsLogged) {
    struct Case {
        const char* mode;
        const char* logged;
    };
    const Case cases[] = {
        {"throw", "client stopped by an error: watcher could not start\n"},
        {"throw-unknown", "client stopped by an unknown error\n"},
    };
    for (const auto& c : cases) {
        Sandbox box;
        hosttest::StartOptions options;
        options.program = box.installTestProgram("host_entry_probe");
        Child probe(box, {c.mode}, options);
        EXPECT_EQ(probe.waitExit(20s), 0) << c.mode << "\n" << probe.output();
        const std::string out = probe.output();
        EXPECT_EQ(out.rfind("start\n" + Banner, 0), 0u) << c.mode << "\n" << out;
        EXPECT_NE(out.find(c.logged), std::string::npos) << c.mode << "\n" << out;
        EXPECT_TRUE(fs::is_directory(box.home() / "BrivonDrive")) << c.mode;
        // The lock went with the process: the next launch is a running instance again.
        EXPECT_EQ(NamedMutex::create(SingleInstanceMutexName, box.runtime()).outcome(), NamedMutex::Outcome::Created);
    }
}

TEST(EntryPointTest, MissingProfileFolderExitsWithOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "running as a user without a passwd entry needs root";
    uid_t uid = 47011;
    while (::getpwuid(uid) != nullptr) ++uid;
    Sandbox box(SharedTemp);
    box.chownTree(uid, uid);
    hosttest::StartOptions options;
    options.uid = uid;
    options.gid = uid;
    options.dropEnvironment = {"HOME"};
    Child client(box, {}, options);
    EXPECT_EQ(client.waitExit(20s), 1) << client.output();
    const std::string out = client.output();
    const auto banner = out.find(Banner);
    ASSERT_NE(banner, std::string::npos) << out;
    EXPECT_NE(out.find("获取用户目录失败\n", banner), std::string::npos) << out;
}

}  // namespace
}  // namespace skyfold
