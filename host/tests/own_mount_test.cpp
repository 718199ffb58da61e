// The skyfold executable never sends a file-system request through the mount it serves: a
// request it has to answer itself never ends once the process is killed while answering it,
// and the killed process then never finishes exiting (the drive never comes back).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "host/tests/process_sandbox.h"
#include "tests/support/cloud_server.h"
#include "tests/support/programs.h"

namespace skyfold {
namespace {

using namespace std::chrono_literals;
using hosttest::Child;
using hosttest::Sandbox;
namespace fs = std::filesystem;

std::string itemCloudId(const fs::path& item) { return testsupport::xattr(item, "user.cloud.id"); }

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

using testsupport::MountCleanup;

// A client signed in to a fresh skyfold-cloud with a file and a folder in its library.
class OwnMountTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = testsupport::fuseUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        if (!server_.started()) GTEST_SKIP() << server_.skipReason();
        server_.createUser(box_.root() / "config" / "brivon" / "user_info");
        std::string library;
        for (const auto& r : server_.records())
            if (r.value("parentFolderId", "") == "0" && r.value("name", "") == "我的文库") library = r.value("cloudId", "");
        server_.createFile(library, "cloud.txt", std::string(300000, 'c'));
        const std::string folder = server_.createFolder(library, "cloud-folder");
        server_.createFile(folder, "inside.txt", "inside");
        options_.addEnvironment = {"SKYFOLD_APP_SECRET=" + server_.appSecret()};
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
            fs::create_directories(box_.root() / "src");
            std::ofstream(box_.root() / "src" / name, std::ios::binary) << "content of " << name;
        }
    }
    fs::path root() const { return box_.home() / "BrivonDrive"; }
    fs::path shelf() const { return root() / "我的书架"; }
    fs::path library() const { return root() / "我的文库"; }
    fs::path source(const char* name) const { return box_.root() / "src" / name; }
    bool mounted() { return testsupport::run({"ls", shelf().string()}).exitCode == 0; }
    void act(const std::vector<std::string>& argv) {
        const auto result = testsupport::run(argv);
        EXPECT_EQ(result.exitCode, 0) << argv[0] << " " << argv.back() << ": " << result.err;
    }

    Sandbox box_;
    testsupport::CloudServer server_;
    hosttest::StartOptions options_;
    MountCleanup cleanup_{root()};
};

// The inotify watches of process `pid` on the device `dev` (as "wd:… ino:… sdev:…" lines).
std::vector<std::string> inotifyWatchesOn(pid_t pid, dev_t dev) {
    char sdev[32];
    std::snprintf(sdev, sizeof sdev, "sdev:%x", (major(dev) << 20) | minor(dev));  // the kernel's own encoding
    std::vector<std::string> watches;
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fds, ec)) {
        std::error_code linkError;
        if (fs::read_symlink(entry.path(), linkError).string() != "anon_inode:inotify") continue;
        std::istringstream info(readText("/proc/" + std::to_string(pid) + "/fdinfo/" + entry.path().filename().string()));
        for (std::string line; std::getline(info, line);)
            if (line.rfind("inotify ", 0) == 0 && line.find(std::string(sdev) + " ") != std::string::npos)
                watches.push_back(line);
    }
    return watches;
}

// Every thread of `pid` is traced.
bool allThreadsTraced(pid_t pid) {
    std::error_code ec;
    bool any = false;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::istringstream status(readText(task.path() / "status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("TracerPid:", 0) != 0) continue;
            if (std::stoi(line.substr(10)) == 0) return false;
            any = true;
        }
    }
    return any;
}

// While the client lists, uploads, moves, pins and deletes what programs do in the drive, none
// of its threads names a path below the mount in a system call (strace of the whole process),
// and it holds no inotify watch on the mount.
TEST_F(OwnMountTest, TheClientMakesNoRequestThroughItsOwnMountWhileItWorks) {
    if (testsupport::run({"strace", "-V"}).exitCode != 0) GTEST_SKIP() << "strace is not installed";
    Child client(box_, {}, options_);
    ASSERT_TRUE(testsupport::eventually([&] { return mounted(); }, 30s)) << client.output();
    struct stat mountStat {};
    ASSERT_EQ(::stat(root().c_str(), &mountStat), 0);

    const fs::path trace = box_.root() / "client.strace";
    auto tracer = testsupport::start({"strace", "-f", "-qq", "-o", trace.string(), "-e",
                                      "trace=%file,inotify_add_watch", "-p", std::to_string(client.pid())});
    ASSERT_TRUE(testsupport::eventually([&] { return allThreadsTraced(client.pid()); }, 20s));

    // A folder made under a hidden name (left alone) and moved into place whole, new folders
    // and files, a listing, a pin and a delete.
    act({"mkdir", "-p", (shelf() / ".new" / "sub").string()});
    act({"cp", source("a.txt").string(), (shelf() / ".new" / "sub").string()});
    act({"mkdir", "-p", (shelf() / "made" / "here").string()});
    act({"cp", source("b.txt").string(), source("c.txt").string(), shelf().string()});
    act({"mv", (shelf() / ".new").string(), (library() / "moved").string()});
    act({"ls", (library() / "cloud-folder").string()});
    act({"setfattr", "-n", "user.cloud.pin", "-v", "pinned", (library() / "cloud.txt").string()});
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            return !itemCloudId(shelf() / "b.txt").empty() && !itemCloudId(shelf() / "c.txt").empty() &&
                   !itemCloudId(library() / "moved" / "sub" / "a.txt").empty();
        },
        30s))
        << client.output();
    act({"rm", (shelf() / "c.txt").string()});
    const std::string deletedId = [&] {
        for (const auto& r : server_.records())
            if (r.value("name", "") == "c.txt") return r.value("cloudId", "");
        return std::string();
    }();
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            for (const auto& r : server_.records())
                if (r.value("cloudId", "") == deletedId) return r.value("status", 0) == 1;
            return false;
        },
        30s));
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            char state[128] = {};
            const ssize_t n = ::getxattr((library() / "cloud.txt").c_str(), "user.cloud.state", state, sizeof state - 1);
            return n > 0 && std::string(state).find(" hydrated") != std::string::npos;
        },
        30s))
        << "the pinned file is hydrated";

    const std::vector<std::string> watches = inotifyWatchesOn(client.pid(), mountStat.st_dev);
    ::kill(tracer.pid, SIGINT);
    testsupport::wait(tracer);
    EXPECT_TRUE(watches.empty()) << watches.front();

    // Children the client starts are programs of their own; only its threads count.
    std::set<std::string> children;
    std::istringstream lines(readText(trace));
    std::vector<std::string> calls;
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
    for (const std::string& line : calls)
        if (line.find(" execve(") != std::string::npos) children.insert(line.substr(0, line.find(' ')));
    std::vector<std::string> throughMount;
    const std::string quotedRoot = "\"" + root().string();
    for (const std::string& line : calls) {
        if (children.count(line.substr(0, line.find(' ')))) continue;
        const std::size_t at = line.find(quotedRoot);
        if (at == std::string::npos) continue;
        const char next = line.size() > at + quotedRoot.size() ? line[at + quotedRoot.size()] : '\0';
        if (next == '"' || next == '/') throughMount.push_back(line);
    }
    EXPECT_GT(calls.size(), 0u) << "nothing was traced";
    EXPECT_TRUE(throughMount.empty()) << throughMount.size() << " calls through the mount, the first:\n"
                                      << throughMount.front();
    EXPECT_EQ(hosttest::runToExit(box_, {"-stop"}), 0);
    EXPECT_EQ(client.waitExit(30s), 1) << client.output();
}

// Killed at any moment while it works, the client ends at once, and the next start brings the
// drive back.
TEST_F(OwnMountTest, AClientKilledWhileItWorksEndsAndTheNextStartServesTheDrive) {
    constexpr int Rounds = 4;
    for (int round = 0; round < Rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Child client(box_, {}, options_);
        ASSERT_TRUE(testsupport::eventually([&] { return mounted(); }, 30s)) << client.output();
        // New folders and files keep every part of the client busy while it is killed.
        const fs::path folder = shelf() / ("round" + std::to_string(round));
        std::atomic<bool> done{false};
        std::thread user([&] {
            for (int i = 0; !done.load() && i < 200; ++i) {
                const fs::path sub = folder / std::to_string(i);
                // Bounded: a request the killed client took and never answers would hold them.
                testsupport::run({"timeout", "5", "mkdir", "-p", sub.string()});
                testsupport::run({"timeout", "5", "cp", source("a.txt").string(), source("b.txt").string(), sub.string()});
                testsupport::run({"timeout", "5", "ls", "-lR", (library() / "cloud-folder").string()});
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(700 + 300 * round));
        client.signal(SIGKILL);
        const auto exited = client.waitExit(15s);
        done.store(true);
        user.join();
        ASSERT_TRUE(exited.has_value()) << "the killed client never finished exiting";
    }
    Child again(box_, {}, options_);
    EXPECT_TRUE(testsupport::eventually(
        [&] { return testsupport::run({"cat", (library() / "cloud-folder" / "inside.txt").string()}).out == "inside"; }, 30s))
        << again.output();
    EXPECT_EQ(hosttest::runToExit(box_, {"-stop"}), 0);
    EXPECT_EQ(again.waitExit(30s), 1) << again.output();
}

}  // namespace
}  // namespace skyfold
