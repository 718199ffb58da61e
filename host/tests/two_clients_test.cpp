// Two skyfold executables signed in to the same skyfold-cloud user, each with its own home and
// drive: what one does (add, edit, rename, move, delete, a name made on both at once, a rename
// while an upload runs) shows in the other within a refresh, and no content is lost on either
// side. And an edit waiting for the service survives a
// restart of the client.
#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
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

using testsupport::MountCleanup;


std::string cat(const fs::path& file) { return testsupport::run({"cat", file.string()}).out; }
bool listed(const fs::path& folder, const std::string& name) {
    const auto r = testsupport::run({"ls", "-a", folder.string()});
    return r.exitCode == 0 && ("\n" + r.out).find("\n" + name + "\n") != std::string::npos;
}
void write(const fs::path& file, const std::string& content) {
    ASSERT_EQ(testsupport::run({"sh", "-c", "printf '%s' \"$1\" > \"$2\"", "sh", content, file.string()}).exitCode, 0);
}
// Every file below `folder` (through the mount, so listings and downloads are real), with
// its content; folders end in "/".
std::map<std::string, std::string> tree(const fs::path& folder) {
    std::map<std::string, std::string> found;
    const auto names = testsupport::run({"find", folder.string(), "-mindepth", "1"});
    std::istringstream lines(names.out);
    for (std::string line; std::getline(lines, line);) {
        const fs::path p(line);
        const std::string relative = p.lexically_relative(folder).string();
        if (fs::is_directory(p)) found[relative + "/"] = "";
        else found[relative] = cat(p);
    }
    return found;
}

hosttest::StartOptions clientOptions(const testsupport::CloudServer& server) {
    hosttest::StartOptions options;
    options.addEnvironment = {"SKYFOLD_APP_SECRET=" + server.appSecret(), "SKYFOLD_REFRESH_INTERVAL_MS=1000",
                              "SKYFOLD_LONGEST_RETRY_PAUSE_MS=500"};
    return options;
}

TEST(TwoClientsTest, WhatOneDriveDoesShowsInTheOtherAndNothingIsLost) {
    if (auto reason = testsupport::fuseUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    testsupport::CloudServer server;
    if (!server.started()) GTEST_SKIP() << server.skipReason();
    Sandbox boxA, boxB;
    const fs::path userInfo = fs::path("config") / "brivon" / "user_info";
    server.createUser(boxA.root() / userInfo);
    fs::create_directories((boxB.root() / userInfo).parent_path());
    fs::copy_file(boxA.root() / userInfo, boxB.root() / userInfo);  // one user signed in on both
    const fs::path shelfA = boxA.home() / "BrivonDrive" / "我的书架";
    const fs::path shelfB = boxB.home() / "BrivonDrive" / "我的书架";
    MountCleanup cleanA{shelfA.parent_path()}, cleanB{shelfB.parent_path()};
    Child a(boxA, {}, clientOptions(server));
    Child b(boxB, {}, clientOptions(server));
    for (const fs::path& shelf : {shelfA, shelfB})
        ASSERT_TRUE(testsupport::eventually([&] { return testsupport::run({"ls", shelf.string()}).exitCode == 0; }, 30s))
            << a.output() << b.output();
    // Listing `folder` until `condition` holds: each refresh lets the next listing ask the cloud.
    auto shows = [](const fs::path& folder, const std::function<bool()>& condition) {
        return testsupport::eventually([&] {
            testsupport::run({"ls", folder.string()});
            return condition();
        }, 30s);
    };
    const fs::path source = boxA.root() / "notes.txt";
    std::ofstream(source, std::ios::binary) << "written on A";

    // Add on A.
    ASSERT_EQ(testsupport::run({"cp", source.string(), shelfA.string()}).exitCode, 0);
    ASSERT_TRUE(shows(shelfB, [&] { return listed(shelfB, "notes.txt"); })) << b.output();
    EXPECT_EQ(cat(shelfB / "notes.txt"), "written on A");
    ASSERT_TRUE(testsupport::eventually([&] { return !testsupport::xattr(shelfA / "notes.txt", "user.cloud.id").empty(); }, 30s));
    const std::string id = testsupport::xattr(shelfA / "notes.txt", "user.cloud.id");
    EXPECT_EQ(testsupport::xattr(shelfB / "notes.txt", "user.cloud.id"), id);

    // Edit on B.
    write(shelfB / "notes.txt", "edited on B, longer");
    ASSERT_TRUE(shows(shelfA, [&] { return cat(shelfA / "notes.txt") == "edited on B, longer"; })) << a.output() << b.output();
    EXPECT_EQ(testsupport::xattr(shelfA / "notes.txt", "user.cloud.id"), id);

    // Rename on A.
    ASSERT_EQ(testsupport::run({"mv", (shelfA / "notes.txt").string(), (shelfA / "renamed.txt").string()}).exitCode, 0);
    ASSERT_TRUE(shows(shelfB, [&] { return listed(shelfB, "renamed.txt") && !listed(shelfB, "notes.txt"); })) << b.output();
    EXPECT_EQ(cat(shelfB / "renamed.txt"), "edited on B, longer");

    // Move on A into a new folder.
    ASSERT_EQ(testsupport::run({"mkdir", (shelfA / "folder").string()}).exitCode, 0);
    ASSERT_TRUE(testsupport::eventually([&] { return !testsupport::xattr(shelfA / "folder", "user.cloud.id").empty(); }, 30s));
    ASSERT_EQ(testsupport::run({"mv", (shelfA / "renamed.txt").string(), (shelfA / "folder" / "renamed.txt").string()}).exitCode, 0);
    ASSERT_TRUE(shows(shelfB, [&] { return listed(shelfB, "folder") && !listed(shelfB, "renamed.txt"); })) << b.output();
    ASSERT_TRUE(shows(shelfB / "folder", [&] { return listed(shelfB / "folder", "renamed.txt"); })) << b.output();
    EXPECT_EQ(cat(shelfB / "folder" / "renamed.txt"), "edited on B, longer");
    EXPECT_EQ(testsupport::xattr(shelfB / "folder" / "renamed.txt", "user.cloud.id"), id);

    // Add on B, delete on B.
    write(shelfB / "folder" / "from-b.txt", "written on B");
    ASSERT_TRUE(shows(shelfA / "folder", [&] { return listed(shelfA / "folder", "from-b.txt"); })) << a.output();
    EXPECT_EQ(cat(shelfA / "folder" / "from-b.txt"), "written on B");
    ASSERT_EQ(testsupport::run({"rm", (shelfB / "folder" / "renamed.txt").string()}).exitCode, 0);
    ASSERT_TRUE(shows(shelfA / "folder", [&] { return !listed(shelfA / "folder", "renamed.txt"); })) << a.output();

    // The same name made on both drives at once: both items show on both drives, one under
    // the plain name and the other under a conflict-copy name, and the cloud holds both.
    server.clearRequests();
    std::thread onB([&] { write(shelfB / "folder" / "same.txt", "made on B"); });
    write(shelfA / "folder" / "same.txt", "made on A");
    onB.join();
    const std::regex apartForm(R"(same \(冲突副本 \d{4}-\d{2}-\d{2} \d{6}( \d+)?\)\.txt)");
    std::map<std::string, std::string> same;  // name -> content, as the cloud holds them
    // The drive whose item was made later renames it in the cloud when it lists the folder.
    ASSERT_TRUE(testsupport::eventually([&] {
        testsupport::run({"ls", (shelfA / "folder").string()});
        testsupport::run({"ls", (shelfB / "folder").string()});
        same.clear();
        for (const auto& r : server.records())
            if (r.value("status", 0) == 0 && r.value("name", "").rfind("same", 0) == 0)
                same[r.value("name", "")] = server.object(r.value("fileUrl", ""));
        return same.size() == 2 && same.count("same.txt") && std::regex_match(same.begin()->first, apartForm);
    }, 60s)) << a.output() << b.output();
    for (const fs::path& folder : {shelfA / "folder", shelfB / "folder"}) {
        ASSERT_TRUE(shows(folder, [&] {
            for (const auto& [name, content] : same)
                if (!listed(folder, name) || cat(folder / name) != content) return false;
            return true;
        })) << folder << a.output() << b.output();
    }
    EXPECT_EQ((std::set<std::string>{same.begin()->second, std::prev(same.end())->second}),
              (std::set<std::string>{"made on A", "made on B"}));

    // A rename on A while the new file's upload runs: accepted at once; one item under the
    // final name reaches B, and nothing was ever saved under the first name.
    server.clearRequests();
    server.setFaults("/object/", nlohmann::json::array({{{"delay_ms", 3000}}}));
    write(shelfA / "folder" / "Untitled.txt", "saved as untitled");
    ASSERT_TRUE(testsupport::eventually([&] {
        for (const auto& r : server.requests())
            if (r.value("path", "") == "/common/common/getUploadUrl") return true;
        return false;
    }, 30s)) << a.output();
    std::this_thread::sleep_for(300ms);  // inside the upload
    const auto renamed = testsupport::run(
        {"mv", (shelfA / "folder" / "Untitled.txt").string(), (shelfA / "folder" / "chapter.txt").string()});
    ASSERT_EQ(renamed.exitCode, 0) << renamed.err;
    ASSERT_TRUE(shows(shelfB / "folder", [&] { return listed(shelfB / "folder", "chapter.txt"); })) << b.output();
    EXPECT_EQ(cat(shelfB / "folder" / "chapter.txt"), "saved as untitled");
    for (const auto& r : server.records()) EXPECT_NE(r.value("name", ""), "Untitled.txt");

    // Both drives hold the same, and so does the cloud.
    std::map<std::string, std::string> expected = {{"folder/", ""},
                                                   {"folder/from-b.txt", "written on B"},
                                                   {"folder/chapter.txt", "saved as untitled"}};
    for (const auto& [name, content] : same) expected["folder/" + name] = content;
    EXPECT_TRUE(shows(shelfA, [&] { return tree(shelfA) == expected; }));
    EXPECT_TRUE(shows(shelfB, [&] { return tree(shelfB) == expected; }));
    std::size_t liveFiles = 0;
    for (const auto& r : server.records())
        if (r.value("status", 0) == 0 && r.value("fileType", 0) != 0) ++liveFiles;
    EXPECT_EQ(liveFiles, 4u);

    EXPECT_EQ(hosttest::runToExit(boxA, {"-stop"}), 0);
    EXPECT_EQ(hosttest::runToExit(boxB, {"-stop"}), 0);
    EXPECT_EQ(a.waitExit(30s), 1) << a.output();
    EXPECT_EQ(b.waitExit(30s), 1) << b.output();
}

// The task file's records (522 bytes each) hold a task of this kind.
bool taskFileHolds(const fs::path& taskFile, unsigned char kind) {
    std::ifstream in(taskFile, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    for (std::size_t at = 0; at + 522 <= bytes.size(); at += 522)
        if (static_cast<unsigned char>(bytes[at + 521]) == kind) return true;
    return false;
}

TEST(TwoClientsTest, AnEditWaitingForTheServiceIsSavedAfterARestart) {
    if (auto reason = testsupport::fuseUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    testsupport::CloudServer server;
    if (!server.started()) GTEST_SKIP() << server.skipReason();
    Sandbox box;
    server.createUser(box.root() / "config" / "brivon" / "user_info");
    std::string shelfId;
    for (const auto& r : server.records())
        if (r.value("parentFolderId", "") == "0" && r.value("name", "") == "我的书架") shelfId = r.value("cloudId", "");
    const std::string id = server.createFile(shelfId, "book.txt", "first version")["cloudId"];
    const fs::path shelf = box.home() / "BrivonDrive" / "我的书架";
    MountCleanup cleanup{shelf.parent_path()};
    const fs::path taskFile = box.executable().parent_path() / "TaskQueueData.dat";
    {
        Child client(box, {}, clientOptions(server));
        ASSERT_TRUE(testsupport::eventually([&] { return listed(shelf, "book.txt"); }, 30s)) << client.output();
        ASSERT_EQ(cat(shelf / "book.txt"), "first version");
        server.stop();
        write(shelf / "book.txt", "edited while the service was away");
        ASSERT_TRUE(testsupport::eventually([&] { return taskFileHolds(taskFile, 3); }, 30s)) << client.output();
        client.signal(SIGKILL);
        client.waitExit(10s);
    }
    server.start();
    Child again(box, {}, clientOptions(server));
    ASSERT_TRUE(testsupport::eventually(
        [&] { return server.records().is_array() && [&] {
                     for (const auto& r : server.records())
                         if (r.value("cloudId", "") == id) return r.value("fileMd5", "") == md5Hex("edited while the service was away");
                     return false;
                 }(); },
        60s))
        << again.output();
    EXPECT_EQ(testsupport::xattr(shelf / "book.txt", "user.cloud.id"), id);
    EXPECT_TRUE(testsupport::eventually([&] { return testsupport::xattr(shelf / "book.txt", "user.cloud.state") == "placeholder in-sync hydrated"; }, 20s));
    EXPECT_EQ(cat(shelf / "book.txt"), "edited while the service was away");
    EXPECT_EQ(hosttest::runToExit(box, {"-stop"}), 0);
    EXPECT_EQ(again.waitExit(30s), 1) << again.output();
}

}  // namespace
}  // namespace skyfold
