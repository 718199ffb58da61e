// Deletes and renames end to end: rm / mv in the mount -> filter NOTIFY_DELETE / NOTIFY_RENAME
// -> the provider's acknowledgement, the task queue and saveFile / saveFold in skyfold-cloud.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <fstream>

#include "platform/text.h"
#include "provider/change_notifications.h"
#include "provider/placeholder_identity.h"
#include "provider/placeholders.h"
#include "provider/tests/provider_fixture.h"
#include "tests/support/log_capture.h"

namespace skyfold {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using providertest::ProviderHarness;
using providertest::run;
using providertest::xattr;
using testsupport::LogCapture;

using providertest::ListPath;

class ChangeNotificationsTest : public providertest::ConnectedProviderTest {
protected:
    void SetUp() override {
        ConnectedProviderTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        shelfId_ = h_->topFolderId("我的书架");
        ASSERT_EQ(run({"ls", h_->root().string()}).exitCode, 0);
    }
    // Lists the library with one extra item of a short cloud id, and makes a local file
    // without cloud id beside the library's real items.
    void populateLibrary() {
        json list = h_->cloud().getFileList(libraryId_)["list"];
        list.push_back({{"name", "short.txt"}, {"cloudId", "abcde"}, {"fileType", 1}, {"fileSize", 0}});
        h_->server().setFaults(ListPath, json::array({{{"code", 200}, {"data", {{"list", list}}}}}));
        ASSERT_EQ(run({"ls", library().string()}).exitCode, 0);
        std::ofstream(library() / "noid.txt") << "never uploaded";
        // A local item linked to no cloud item yet: a placeholder with an empty identity.
        ConvertToPlaceholder(utf8ToWide((library() / "noid.txt").string()), L"");
    }

    std::string shelfId_;
};

TEST_F(ChangeNotificationsTest, DeleteAcknowledgements) {
    const json file = h_->server().createFile(libraryId_, "long.txt", "cloud bytes");
    const std::string folderId = h_->server().createFolder(libraryId_, "emptyfolder");
    populateLibrary();
    struct Case {
        const char* name;
        std::vector<std::string> command;
        bool allowed;
        std::string queuedId;  // "" = no task
        bool isDirectory;
    };
    const Case cases[] = {
        {"noid.txt", {"rm", "-f"}, true, "", false},
        {"short.txt", {"rm", "-f"}, false, "", false},
        {"long.txt", {"rm", "-f"}, true, file["cloudId"].get<std::string>(), false},
        {"emptyfolder", {"rmdir"}, true, folderId, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = library() / c.name;
        const std::size_t before = h_->tasks().pendingTasks().size();
        auto argv = c.command;
        argv.push_back(p.string());
        const auto result = run(argv);
        EXPECT_EQ(result.exitCode == 0, c.allowed) << result.err;
        EXPECT_EQ(fs::exists(p), !c.allowed);
        // The task is queued when the filter reports the delete done, after rm returned.
        const std::size_t expected = before + (c.queuedId.empty() ? 0 : 1);
        providertest::eventually([&] { return h_->tasks().pendingTasks().size() >= expected; });
        const auto tasks = h_->tasks().pendingTasks();
        ASSERT_EQ(tasks.size(), expected);
        if (!c.queuedId.empty()) {
            const SyncTask& t = tasks.back();
            EXPECT_EQ(t.kind, static_cast<std::uint8_t>(SyncTaskKind::Delete));
            EXPECT_EQ(t.cloudIdText(), c.queuedId);
            EXPECT_EQ(t.parentFolderIdText(), libraryId_);
            EXPECT_EQ(t.isDirectory, c.isDirectory);
            EXPECT_EQ(t.pathText(), utf8ToWide(p.string()));
        }
    }
    // The task file holds the two queued deletes (522 bytes each).
    EXPECT_EQ(fs::file_size(h_->tasks().taskFilePath()), 2u * TaskRecordSize);
    EXPECT_NE(LogCapture::all().find("OnNotifyDelete cloudId:abcde"), std::string::npos);
}

// The cloud ids of the Delete tasks queued so far.
std::vector<std::string> queuedDeletes(TaskQueue& tasks) {
    std::vector<std::string> ids;
    for (const SyncTask& t : tasks.pendingTasks()) {
        if (t.kind == static_cast<std::uint8_t>(SyncTaskKind::Delete)) ids.push_back(t.cloudIdText());
    }
    return ids;
}

// A delete reaches the task queue only once it has happened here: a folder is replaced only
// when its true content (listed first) is empty, and an item whose replacement is asked about
// but then does not happen stays in the cloud.
TEST_F(ChangeNotificationsTest, ReplacingAnItemDeletesItInTheCloudOnlyWhenItIsReplaced) {
    const std::string unlisted = h_->server().createFolder(libraryId_, "unlisted");
    h_->server().createFile(unlisted, "inside.txt", "kept");
    const std::string listed = h_->server().createFolder(libraryId_, "listed");
    h_->server().createFile(listed, "inside.txt", "kept");
    const std::string empty = h_->server().createFolder(libraryId_, "empty");
    const std::string target = h_->server().createFile(libraryId_, "target.txt", "cloud bytes")["cloudId"];
    populateLibrary();
    ASSERT_EQ(run({"ls", (library() / "listed").string()}).out, "inside.txt\n");
    for (const char* folder : {"src1", "src2", "src3"}) ASSERT_EQ(run({"mkdir", (library() / folder).string()}).exitCode, 0);
    struct Case {
        const char* label;
        const char* from;
        const char* to;
        bool replaced;
        const char* error;  // the message of a refused move
    };
    const Case cases[] = {
        {"folder never listed, with content", "src1", "unlisted", false, "Directory not empty"},
        {"listed folder with content", "src2", "listed", false, "Directory not empty"},
        {"empty cloud folder", "src3", "empty", true, nullptr},
        {"cloud file, the move itself refused", "short.txt", "target.txt", false, "Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto mv = run({"mv", "-T", (library() / c.from).string(), (library() / c.to).string()});
        EXPECT_EQ(mv.exitCode == 0, c.replaced) << mv.err;
        if (c.error) {
            EXPECT_NE(mv.err.find(c.error), std::string::npos) << mv.err;
        }
        EXPECT_EQ(fs::exists(library() / c.from), !c.replaced);
    }
    ASSERT_TRUE(providertest::eventually([&] { return !queuedDeletes(h_->tasks()).empty(); }));
    EXPECT_EQ(queuedDeletes(h_->tasks()), std::vector<std::string>{empty});
    const SyncTask task = h_->tasks().pendingTasks().back();
    EXPECT_TRUE(task.isDirectory);
    EXPECT_EQ(task.parentFolderIdText(), libraryId_);
    EXPECT_EQ(task.pathText(), utf8ToWide((library() / "empty").string()));
    // What the refused moves would have replaced is all still there.
    EXPECT_EQ(run({"ls", (library() / "unlisted").string()}).out, "inside.txt\n");
    EXPECT_EQ(run({"ls", (library() / "listed").string()}).out, "inside.txt\n");
    EXPECT_EQ(xattr(library() / "target.txt", "user.cloud.id"), target);
}

// A folder whose listing failed only looks empty: it is neither removed nor replaced, and the
// next access lists it again.
TEST_F(ChangeNotificationsTest, AFolderWhoseListingFailedIsNeitherRemovedNorReplaced) {
    const std::string unread = h_->server().createFolder(libraryId_, "unread");
    h_->server().createFile(unread, "inside.txt", "kept");
    ASSERT_EQ(run({"ls", library().string()}).exitCode, 0);
    ASSERT_EQ(run({"mkdir", (library() / "src").string()}).exitCode, 0);
    const fs::path folder = library() / "unread";
    struct Case {
        const char* label;
        std::vector<std::string> command;
        json reply;
    };
    const Case cases[] = {
        {"rmdir, service error", {"rmdir", folder.string()}, {{"code", 500}}},
        {"rmdir, listing unusable", {"rmdir", folder.string()}, {{"code", 200}, {"data", {{"list", json::object()}}}}},
        {"rename onto it, service error", {"mv", "-T", (library() / "src").string(), folder.string()}, {{"code", 500}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        h_->server().setFaults(ListPath, json::array({c.reply}));
        const auto result = run(c.command);
        h_->server().clearFaults();
        EXPECT_NE(result.exitCode, 0);
        EXPECT_NE(result.err.find("Input/output error"), std::string::npos) << result.err;
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_NE(xattr(folder, "user.cloud.state").find("on-demand"), std::string::npos)
            << xattr(folder, "user.cloud.state");
    }
    EXPECT_EQ(run({"ls", folder.string()}).out, "inside.txt\n");
    EXPECT_TRUE(queuedDeletes(h_->tasks()).empty());
}

TEST_F(ChangeNotificationsTest, RenameAcknowledgementsAndCloudUpdates) {
    const json file = h_->server().createFile(libraryId_, "long.txt", "cloud bytes");
    const json moved = h_->server().createFile(libraryId_, "moved.txt", "more bytes");
    const std::string folderId = h_->server().createFolder(libraryId_, "folder");
    populateLibrary();
    ASSERT_EQ(run({"ls", shelf().string()}).exitCode, 0);
    ASSERT_TRUE(fs::exists(library() / "folder"));
    ASSERT_EQ(run({"ls", (library() / "folder").string()}).exitCode, 0);
    h_->server().clearRequests();

    struct Case {
        const char* label;
        fs::path from, to;
        bool allowed;
        std::string cloudId;      // "" = no cloud change expected
        std::string newParentId;
        const char* servicePath;
    };
    const Case cases[] = {
        {"no identity", library() / "noid.txt", library() / "noid2.txt", false, "", "", nullptr},
        {"short id", library() / "short.txt", library() / "short2.txt", false, "", "", nullptr},
        {"long id, new name", library() / "long.txt", library() / "renamed.txt", true,
         file["cloudId"].get<std::string>(), libraryId_, "/note/cloudBook/saveFile"},
        {"long id, other folder", library() / "moved.txt", shelf() / "moved.txt", true,
         moved["cloudId"].get<std::string>(), shelfId_, "/note/cloudBook/saveFile"},
        {"folder into the shelf", library() / "folder", shelf() / "folder2", true, folderId, shelfId_,
         "/note/cloudBook/saveFold"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto mv = run({"mv", c.from.string(), c.to.string()});
        EXPECT_EQ(mv.exitCode == 0, c.allowed) << mv.err;
        EXPECT_EQ(fs::exists(c.from), !c.allowed);
        EXPECT_EQ(fs::exists(c.to), c.allowed);
        if (c.cloudId.empty()) continue;
        providertest::eventually([&] { return h_->record(c.cloudId)["name"] == c.to.filename().string() &&
                                              h_->record(c.cloudId)["parentFolderId"] == c.newParentId; });
        const json record = h_->record(c.cloudId);
        EXPECT_EQ(record["name"], c.to.filename().string());
        EXPECT_EQ(record["parentFolderId"], c.newParentId);
        const auto sent = h_->requestsTo(c.servicePath);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back()["params"].value("cloudId", ""), c.cloudId);
        EXPECT_EQ(sent.back()["params"].value("parentFolderId", ""), c.newParentId);
        EXPECT_EQ(sent.back()["params"].value("name", ""), c.to.filename().string());
    }
    // Every rename allowed was noted before it happened and dropped once pushed; none refused
    // was noted.
    EXPECT_TRUE(providertest::eventually([&] { return h_->tasks().renameIntents().empty(); }));
    // The moved folder lists itself again from the cloud, under its own id.
    providertest::eventually(
        [&] { return xattr(shelf() / "folder2", "user.cloud.state").find("on-demand") != std::string::npos; });
    EXPECT_NE(xattr(shelf() / "folder2", "user.cloud.state").find("on-demand"), std::string::npos);
    EXPECT_EQ(getPlaceholderCloudId(utf8ToWide((shelf() / "folder2").string())), utf8ToWide(folderId));
}

TEST_F(ChangeNotificationsTest, AFailedCloudRenameIsLoggedAndQueuedAndTheLocalRenameStands) {
    const json file = h_->server().createFile(libraryId_, "keep.txt", "bytes");
    ASSERT_EQ(run({"ls", library().string()}).exitCode, 0);
    h_->server().setFaults("/note/cloudBook/saveFile", json::array({{{"code", 500}}, {{"code", 500}}, {{"code", 500}},
                                                                    {{"code", 500}}, {{"code", 500}}}));
    const auto mark = LogCapture::size();
    ASSERT_EQ(run({"mv", (library() / "keep.txt").string(), (library() / "kept.txt").string()}).exitCode, 0);
    EXPECT_TRUE(fs::exists(library() / "kept.txt"));
    providertest::eventually([&] { return LogCapture::since(mark).find("云端重命名失败") != std::string::npos; });
    EXPECT_NE(LogCapture::since(mark).find("[ERR] 云端重命名失败: " + (library() / "kept.txt").string()),
              std::string::npos)
        << LogCapture::since(mark);
    EXPECT_EQ(h_->record(file["cloudId"].get<std::string>())["name"], "keep.txt");
    // The rename is not lost: a Rename task for the new path waits for the task worker.
    const auto pending = h_->tasks().pendingTasks();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].kind, static_cast<std::uint8_t>(SyncTaskKind::Rename));
    EXPECT_EQ(wideToUtf8(pending[0].pathText()), (library() / "kept.txt").string());
    EXPECT_FALSE(pending[0].isDirectory);
    // The task pushes the new name now: the rename's intent has done its work.
    EXPECT_TRUE(providertest::eventually([&] { return h_->tasks().renameIntents().empty(); }));
}

TEST_F(ChangeNotificationsTest, ANotificationForAnItemAlreadyGoneQueuesNothing) {
    // The filter would only ask about existing items; a request it no longer knows is what a
    // vanished item looks like here: the callback must not queue, and its answer is refused.
    const std::string identity = placeholderIdentity(L"65a1b2c3d4e5f60718293a4b");
    const std::wstring path = utf8ToWide((library() / "gone.txt").string());
    CF_CALLBACK_INFO info;
    info.ConnectionKey = 424242;
    info.TransferKey = 7;
    info.VolumeDosName = L"";
    info.NormalizedPath = path.c_str();
    info.FileIdentity = identity.data();
    info.FileIdentityLength = static_cast<std::uint32_t>(identity.size());
    CF_CALLBACK_PARAMETERS params;
    const auto mark = LogCapture::size();
    OnNotifyDelete(&info, &params);
    OnNotifyRename(&info, &params);
    OnNotifyRenameCompletion(&info, &params);
    const std::string log = LogCapture::since(mark);
    EXPECT_TRUE(h_->tasks().pendingTasks().empty());
    EXPECT_EQ(log.find("cloudId:"), std::string::npos) << log;
    EXPECT_NE(log.find("OnNotifyDelete 被调用:\"" + (library() / "gone.txt").string() + "\""), std::string::npos) << log;
    EXPECT_NE(log.find("[ERR] CfExecute(ACK_DELETE) 失败: 0x"), std::string::npos) << log;
    EXPECT_NE(log.find("[ERR] CfExecute(ACK_RENAME) 失败: 0x"), std::string::npos) << log;
    EXPECT_TRUE(h_->requestsTo("/note/cloudBook/saveFile").empty());
}

// A program keeps writing, truncating and reading a file it holds open after the file was
// removed or moved (a browser's partial download that was put away meanwhile): each call
// works through the handle, and none of them may end the client.
TEST_F(ChangeNotificationsTest, AnOpenFileRemovedOrMovedKeepsWorkingThroughItsHandle) {
    h_->server().createFile(libraryId_, "cloud.txt", "cloud bytes");
    ASSERT_EQ(run({"ls", library().string(), shelf().string()}).exitCode, 0);
    ASSERT_EQ(run({"cat", (library() / "cloud.txt").string()}).out, "cloud bytes");
    // Opens the file, writes, lets `action` happen, then writes, truncates, reads and closes.
    const char* script = R"(
import os, subprocess, sys
path, action, other = sys.argv[1:4]
fd = os.open(path, os.O_RDWR)
os.write(fd, b"first ")
subprocess.run(["rm", path] if action == "rm" else ["mv", path, other], check=True)
os.pwrite(fd, b"more", 6)
os.ftruncate(fd, 8)
size = os.fstat(fd).st_size
data = os.pread(fd, 100, 0)
os.fsync(fd)
os.close(fd)
print(size, data.decode())
)";
    struct Case {
        const char* label;
        const char* file;  // in the library
        const char* action;
        fs::path other;
    };
    const Case cases[] = {
        {"local file removed", "local1.part", "rm", {}},
        {"local file moved to another folder", "local2.part", "mv", shelf() / "moved.part"},
        {"local file moved out of the drive", "local3.part", "mv", h_->sandbox().root() / "outside.part"},
        {"hydrated cloud file removed", "cloud.txt", "rm", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path p = library() / c.file;
        if (!fs::exists(p)) {
            ASSERT_EQ(run({"sh", "-c", "printf partial > \"$0\"", p.string()}).exitCode, 0);
        }
        const auto result = run({"/usr/bin/python3", "-c", script, p.string(), c.action, c.other.string()});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, "8 first mo\n") << result.err;
        EXPECT_FALSE(fs::exists(p));
    }
    // The drive still answers.
    EXPECT_EQ(run({"ls", shelf().string()}).out, "moved.part\n");
    EXPECT_EQ(run({"cat", (shelf() / "moved.part").string()}).out, "first mo");
}

TEST_F(ChangeNotificationsTest, DehydrationIsLoggedOnly) {
    h_->server().createFile(libraryId_, "pinned.txt", "some bytes");
    ASSERT_EQ(run({"ls", library().string()}).exitCode, 0);
    ASSERT_EQ(run({"cat", (library() / "pinned.txt").string()}).out, "some bytes");
    const auto mark = LogCapture::size();
    FileHandle handle = FileHandle::open(library() / "pinned.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
    ASSERT_TRUE(handle);
    EXPECT_EQ(CfDehydratePlaceholder(handle, 0, 0x7FFFFFFFFFFFFFFF, CF_DEHYDRATE_FLAG_NONE, nullptr), S_OK);
    providertest::eventually(
        [&] { return LogCapture::since(mark).find("OnNotifyDehydrateCompletion 被调用") != std::string::npos; });
    const std::string log = LogCapture::since(mark);
    EXPECT_NE(log.find("OnNotifyDehydrate 被调用"), std::string::npos) << log;
    EXPECT_NE(log.find("OnNotifyDehydrateCompletion 被调用"), std::string::npos) << log;
    EXPECT_NE(xattr(library() / "pinned.txt", "user.cloud.state").find("dehydrated"), std::string::npos);
}

}  // namespace
}  // namespace skyfold
