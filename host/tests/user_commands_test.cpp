// The user commands end to end: the real skyfold executable in a sandbox, with the real
// skyfold-cloud and the drive mounted through FUSE where a test needs them. The commands run
// as separate processes, as a user runs them.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <sys/xattr.h>

#include <nlohmann/json.hpp>

#include "host/command_message.h"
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

using hosttest::runSkyfold;

using testsupport::xattr;

TEST(UserCommandsTest, HelpAndVersionAnswerWithoutStartingOrStoppingAnything) {
    Sandbox box;
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {{"--help"}, {"Usage: skyfold", "skyfold status", "skyfold pin PATH", "skyfold unpin PATH", "free-up-space",
                      "-stop", "systemctl --user enable --now skyfold.service",
                      (box.root() / "config" / "brivon" / "user_info").string(), "SKYFOLD_APP_SECRET",
                      "SKYFOLD_PRODUCT_URL", "SKYFOLD_CA_FILE", (box.executable().parent_path() / "log" / "sky_fold.log").string(),
                      (box.executable().parent_path() / "TaskQueueData.dat").string()}},
        {{"-h"}, {"Usage: skyfold"}},
        {{"--version"}, {std::string("skyfold ") + SKYFOLD_TEST_VERSION + "\n"}},
    };
    for (const auto& c : cases) {
        const RunResult r = runSkyfold(box, c.args);
        EXPECT_EQ(r.exitCode, 0) << c.args[0] << r.err;
        for (const auto& text : c.shown) EXPECT_NE(r.out.find(text), std::string::npos) << c.args[0] << ": " << text;
    }
    // Nothing started: no lock holder, no socket, no drive folder, no log.
    EXPECT_FALSE(fs::exists(box.socketPath()));
    EXPECT_FALSE(fs::exists(box.home() / "BrivonDrive"));
    EXPECT_FALSE(fs::exists(box.executable().parent_path() / "log"));

    Child client(box, {});
    ASSERT_TRUE(client.waitForOutput(Banner, 20s)) << client.output();
    ASSERT_TRUE(hosttest::sendAndWaitHandled(box.socketPath(), encodeCommandMessage(L"")));
    for (const auto& c : cases) EXPECT_EQ(runSkyfold(box, c.args).exitCode, 0) << c.args[0];
    // Had any of them been forwarded as a stop, the client would end within its 1 s poll.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(client.running()) << client.output();
    EXPECT_EQ(runSkyfold(box, {"-stop"}).exitCode, 0);
    EXPECT_EQ(client.waitExit(20s), 1);
}

TEST(UserCommandsTest, WithoutARunningInstanceStatusExitsThreeAndPinSaysTheDriveIsNotConnected) {
    Sandbox box;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"status"}, {"status", "--json"}}) {
        const RunResult r = runSkyfold(box, args);
        EXPECT_EQ(r.exitCode, 3) << args.size();
        EXPECT_NE(r.err.find("not running"), std::string::npos) << r.err;
    }
    EXPECT_EQ(runSkyfold(box, {"status", "--bogus"}).exitCode, 2);
    EXPECT_FALSE(fs::exists(box.home() / "BrivonDrive")) << "status starts nothing";

    // The drive's folder without the client: a plain folder, whose files have no pin state.
    const fs::path file = box.home() / "BrivonDrive" / "我的文库" / "a.txt";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "a";
    for (const char* command : {"pin", "unpin"}) {
        const RunResult r = runSkyfold(box, {command, file.string()});
        EXPECT_EQ(r.exitCode, 1) << command;
        EXPECT_NE(r.err.find("the drive is not connected"), std::string::npos) << command << ": " << r.err;
        EXPECT_EQ(xattr(file, "user.cloud.pin"), "") << command;
    }
}

// A connected client of a fresh library, with the commands run against it.
class ConnectedClient : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = testsupport::fuseUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
        server_ = std::make_unique<testsupport::CloudServer>();
        if (!server_->started()) GTEST_SKIP() << server_->skipReason();
        server_->createUser(box_.root() / "config" / "brivon" / "user_info");
        for (const auto& r : server_->records())
            if (r.value("name", "") == "我的文库") library_ = r.value("cloudId", "");
        ASSERT_FALSE(library_.empty());
    }
    void TearDown() override {
        if (client_ && client_->running()) {
            runSkyfold(box_, {"-stop"});
            EXPECT_TRUE(client_->waitExit(90s)) << client_->output();
        }
    }

    void startClient() {
        hosttest::StartOptions options;
        options.addEnvironment = env();
        client_ = std::make_unique<Child>(box_, std::vector<std::string>{}, options);
        ASSERT_TRUE(client_->waitForOutput(Banner, 20s)) << client_->output();
        ASSERT_TRUE(testsupport::eventually([&] { return !xattr(drive(), "user.cloud.state").empty(); }, 30s))
            << "the drive was not mounted\n" << client_->output();
    }
    std::vector<std::string> env() const { return {"SKYFOLD_APP_SECRET=" + server_->appSecret()}; }
    RunResult skyfold(const std::vector<std::string>& args) { return runSkyfold(box_, args, env()); }
    fs::path drive() const { return box_.home() / "BrivonDrive"; }

    Sandbox box_;
    std::unique_ptr<testsupport::CloudServer> server_;
    std::unique_ptr<Child> client_;
    std::string library_;
};

TEST_F(ConnectedClient, StatusShowsWaitingTasksAndARunningDownload) {
    const std::string big(3 * 1024 * 1024, 'b');
    server_->createFile(library_, "big.txt", big);
    // The download pauses after its first megabyte; the first upload hangs in the service.
    // Both last long enough for the checks below on a loaded machine, and stay under the 30 s
    // without a byte after which the client gives a transfer up; the checks end them early.
    server_->setFaults("/object/", nlohmann::json::parse(R"([{"stall_after": 1048576, "stall_ms": 25000}])"));
    startClient();
    const fs::path file = drive() / "我的文库" / "big.txt";
    auto reader = testsupport::start({"cat", file.string()});

    server_->setFaults("/common/common/getUploadUrl", nlohmann::json::parse(R"([{"delay_ms": 28000}])"));
    for (const char* name : {"one.txt", "two.txt"}) std::ofstream(drive() / "我的书架" / name) << name;

    nlohmann::json status;
    const bool seen = testsupport::eventually(
        [&] {
            const RunResult r = skyfold({"status", "--json"});
            if (r.exitCode != 0) return false;
            status = nlohmann::json::parse(r.out, nullptr, false);
            return status.is_object() && status["tasks"]["count"].get<int>() >= 1 && !status["transfers"].empty();
        },
        40s);
    ASSERT_TRUE(seen) << status.dump(2) << "\n" << client_->output();

    EXPECT_EQ(status["drive"]["path"], drive().string());
    EXPECT_EQ(status["drive"]["connected"], true);
    EXPECT_EQ(status["userId"], "u1000");
    EXPECT_EQ(status["service"]["answered"], true);
    EXPECT_TRUE(status["service"]["lastAnswer"].is_string());
    const auto& task = status["tasks"]["first"].at(0);
    EXPECT_EQ(task["kind"], "upload");
    EXPECT_TRUE(task["path"] == (drive() / "我的书架" / "one.txt").string() ||
                task["path"] == (drive() / "我的书架" / "two.txt").string())
        << task;
    EXPECT_EQ(task["attempts"], 0);
    const auto& transfer = status["transfers"].at(0);
    EXPECT_EQ(transfer["path"], file.string());
    EXPECT_EQ(transfer["total"], big.size());
    EXPECT_GT(transfer["completed"].get<std::uint64_t>(), 0u);
    EXPECT_LT(transfer["completed"].get<std::uint64_t>(), big.size());
    EXPECT_TRUE(transfer["bytesPerSecond"].is_number_unsigned());

    // The plain form says the same in lines; it answers while the service call still hangs.
    const RunResult plain = skyfold({"status"});
    EXPECT_EQ(plain.exitCode, 0);
    for (const std::string& text : std::vector<std::string>{"Drive: connected at " + drive().string(), "User: u1000",
                                   std::string("Service: answered the last request"), std::string("upload  "),
                                   "  " + file.string(), std::string("3.0 MiB"), std::string("] ")})
        EXPECT_NE(plain.out.find(text), std::string::npos) << text << "\n" << plain.out;

    // The checks are done: the held download and upload go on at once.
    server_->releaseWaits();
    const RunResult read = testsupport::wait(reader);
    EXPECT_EQ(read.exitCode, 0);
    EXPECT_EQ(read.out.size(), big.size());
}

TEST_F(ConnectedClient, PinAndUnpinThroughTheMount) {
    const std::string content(700 * 1024, 'p');
    server_->createFile(library_, "keep.txt", content);
    server_->createFile(library_, "other.txt", "other");
    startClient();
    const fs::path keep = drive() / "我的文库" / "keep.txt";
    const fs::path other = drive() / "我的文库" / "other.txt";
    ASSERT_NE(xattr(keep, "user.cloud.state").find("dehydrated"), std::string::npos);

    // On a terminal (script(1) gives it one) the download shows a progress bar; the download
    // pauses after its first two chunks (64 KiB and 400 KB) so that the bar is seen part-way.
    server_->setFaults("/object/", nlohmann::json::parse(R"([{"stall_after": 475136, "stall_ms": 1500}])"));
    std::vector<std::string> argv{"env", "-i"};
    for (const auto& e : box_.environment()) argv.push_back(e);
    for (const auto& e : env()) argv.push_back(e);
    argv.insert(argv.end(), {"script", "-qec", box_.executable().string() + " pin '" + keep.string() + "'", "/dev/null"});
    RunResult r = testsupport::run(argv);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("keep.txt [#############-------]  66%  464.0 KiB / 700.0 KiB"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("pinned, kept on this device (700.0 KiB)"), std::string::npos) << r.out;
    EXPECT_EQ(xattr(keep, "user.cloud.pin"), "pinned");
    EXPECT_NE(xattr(keep, "user.cloud.state").find(" hydrated"), std::string::npos) << xattr(keep, "user.cloud.state");

    r = skyfold({"free-up-space", keep.string()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(xattr(keep, "user.cloud.pin"), "unpinned");
    EXPECT_TRUE(testsupport::eventually([&] { return xattr(keep, "user.cloud.state").find("dehydrated") != std::string::npos; }, 20s));

    // A changed file is not in sync: its space cannot be freed; the other path still is.
    std::ofstream(other, std::ios::app) << " changed";
    const fs::path outside = box_.root() / "outside.txt";
    std::ofstream(outside) << "x";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"unpin", other.string(), keep.string()}, other.string() + ": not in sync"},
        {{"pin", outside.string()}, "not in the drive"},
        {{"pin", (drive() / "我的文库" / "missing.txt").string()}, "No such file"},
        {{"pin", drive().string()}, "the drive itself"},
    };
    for (const auto& c : cases) {
        r = skyfold(c.args);
        EXPECT_EQ(r.exitCode, 1) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
    }
    // The refused unpin left the content where it was (by now the edit may have been saved as
    // a new version, which puts the file in sync again).
    EXPECT_NE(xattr(other, "user.cloud.state").find(" hydrated"), std::string::npos) << xattr(other, "user.cloud.state");
    EXPECT_EQ(xattr(other, "user.cloud.pin"), "") << "a refused unpin sets nothing";
    EXPECT_EQ(skyfold({"pin"}).exitCode, 2);
}

}  // namespace
}  // namespace skyfold
