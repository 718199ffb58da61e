// Two-way sync through the real cloud-files filter mounted on the sync root, with the
// provider's callbacks, the engine and skyfold-cloud acting as another device: local edits
// reach the cloud as new versions, cloud changes reach the drive at the next refresh, and
// content that meets a newer version on the other side is kept as a conflict copy.
// What a user does runs in other processes (sh, cat, mv, ls): requests of this process raise
// no callbacks.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/hashing.h"
#include "filter/cloud_files.h"
#include "platform/text.h"
#include "provider/tests/provider_fixture.h"
#include "sync/provider_sync_services.h"
#include "sync/sync_engine.h"
#include "core/wide_path.h"
#include "sync/tests/mounted_engine_fixture.h"
#include "sync/tests/shelf_edits_fixture.h"
#include "tests/support/log_capture.h"

namespace skyfold {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using providertest::eventually;
using providertest::run;
using testsupport::LogCapture;

class TwoWayTest : public synctest::ShelfEditsTest {
protected:
    // A file created in the cloud and listed into the shelf (dehydrated).
    std::string cloudFile(const std::string& name, const std::string& content) {
        const std::string id = harness_->server().createFile(shelfId_, name, content)["cloudId"];
        EXPECT_TRUE(afterRefresh(shelf(), [&] { return listed(shelf(), name); })) << name;
        return id;
    }
    // The notices naming the conflict copy `copy`: the engine's (recorded) and the listing's
    // (the user-facing line on standard output).
    std::size_t noticesNaming(const std::string& copy, const providertest::StdoutCapture& out) {
        const std::string line = "[Lumo云同步盘] " + wideToUtf8(L"云端版本已更新，本地修改保存为冲突副本: ") + (shelf() / copy).string();
        std::size_t count = 0;
        for (const std::wstring& text : notifications())
            if (utf8ToWide("[Lumo云同步盘] ") + text == utf8ToWide(line)) ++count;
        const std::string printed = out.text();
        for (std::size_t at = printed.find(line); at != std::string::npos; at = printed.find(line, at + 1)) ++count;
        return count;
    }

};

TEST_F(TwoWayTest, LocalEditsAreSavedAsNewVersionsOfTheSameItem) {
    const std::string id = cloudFile("notes.txt", "first version");
    const fs::path file = shelf() / "notes.txt";
    ASSERT_EQ(cat(file), "first version");

    struct Edit {
        const char* how;
        std::vector<std::string> command;
        std::string content;
    };
    const std::string viaTemp = (shelf() / ".notes.txt.new").string();
    const Edit edits[] = {
        {"written and closed", {"sh", "-c", "printf 'a second, longer version' > \"$1\"", "sh", file.string()},
         "a second, longer version"},
        {"replaced by an editor's temporary file",
         {"sh", "-c", "printf 'third' > \"$1\" && mv \"$1\" \"$2\"", "sh", viaTemp, file.string()}, "third"},
        {"truncated", {"truncate", "-s", "2", file.string()}, "th"},
    };
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.how);
        ASSERT_EQ(run(edit.command).exitCode, 0);
        ASSERT_TRUE(eventually([&] { return harness_->record(id).value("fileMd5", "") == md5Hex(edit.content); }, 30s));
        const nlohmann::json record = harness_->record(id);
        EXPECT_EQ(record.value("fileSize", -1), static_cast<std::int64_t>(edit.content.size()));
        EXPECT_EQ(record.value("status", -1), 0);
        EXPECT_EQ(harness_->server().object(record.value("fileUrl", "")), edit.content);
        EXPECT_EQ(live("notes.txt").size(), 1u) << "a new version, never a new item";
        EXPECT_TRUE(eventually([&] { return state(file) == "placeholder in-sync hydrated"; })) << state(file);
        // The drive shows the time the cloud holds for the version.
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000,
                  harness_->record(id).value("lastModified", std::int64_t{0}));
    }
    // The saved version is the cloud's latest: a refresh leaves the file as it is.
    const std::string before = state(file);
    harness_->server().createFile(shelfId_, "marker.txt", "m");
    ASSERT_TRUE(afterRefresh(shelf(), [&] { return listed(shelf(), "marker.txt"); }));
    EXPECT_EQ(state(file), before);
    EXPECT_EQ(cat(file), "th");
}

// A service may refuse a detail request for reasons of its own (a plain {"code":500}): the
// refusal does not say the item is gone, so the edit is still saved as the item's next
// version, never as a second item.
TEST_F(TwoWayTest, AnEditWhoseDetailsAreRefusedIsStillSavedAsTheNextVersion) {
    const std::string id = cloudFile("refused.txt", "first version");
    const fs::path file = shelf() / "refused.txt";
    ASSERT_EQ(cat(file), "first version");
    for (int refusals : {1, 2}) {
        SCOPED_TRACE(refusals);
        const std::string content = "edited, details refused " + std::to_string(refusals) + " times";
        harness_->server().setFaults("/note/cloudBook/getCloudBookDetail",
                                     nlohmann::json(std::vector<nlohmann::json>(refusals, {{"code", 500}})));
        write(file, content);
        ASSERT_TRUE(eventually([&] { return harness_->record(id).value("fileMd5", "") == md5Hex(content); }, 30s));
        EXPECT_EQ(live("refused.txt").size(), 1u) << "a new version, never a new item";
        EXPECT_TRUE(eventually([&] { return state(file) == "placeholder in-sync hydrated"; })) << state(file);
        harness_->server().clearFaults();
    }
}

TEST_F(TwoWayTest, CloudChangesShowAfterTheNextRefresh) {
    const std::string subId = harness_->server().createFolder(shelfId_, "sub");
    const std::string renamedId = cloudFile("rename-me.txt", "r");
    const std::string movedId = cloudFile("move-me.txt", "m");
    const std::string deletedId = cloudFile("delete-me.txt", "d");
    const std::string trashedId = cloudFile("delete-hydrated.txt", "kept in the trash");
    const std::string replacedId = cloudFile("replace-me.txt", "old bytes");
    const std::string hydratedId = cloudFile("replace-hydrated.txt", "old hydrated bytes");
    ASSERT_EQ(cat(shelf() / "delete-hydrated.txt"), "kept in the trash");
    ASSERT_EQ(cat(shelf() / "replace-hydrated.txt"), "old hydrated bytes");
    ASSERT_TRUE(listed(shelf(), "sub"));

    auto& server = harness_->server();
    server.renameItem(renamedId, "renamed.txt", 1700000001000);
    server.moveItem(movedId, subId, 1700000002000);
    server.deleteItem(deletedId);
    server.deleteItem(trashedId);
    server.replaceContent(replacedId, "new, longer bytes", 1700000003000);
    server.replaceContent(hydratedId, "new hydrated", 1700000004000);

    ASSERT_TRUE(afterRefresh(shelf(), [&] {
        return listed(shelf(), "renamed.txt") && !listed(shelf(), "rename-me.txt") && !listed(shelf(), "move-me.txt") &&
               !listed(shelf(), "delete-me.txt") && !listed(shelf(), "delete-hydrated.txt") &&
               state(shelf() / "replace-hydrated.txt").find("dehydrated") != std::string::npos;
    })) << ls(shelf());
    EXPECT_EQ(providertest::xattr(shelf() / "renamed.txt", "user.cloud.id"), renamedId);
    EXPECT_TRUE(afterRefresh(shelf() / "sub", [&] { return listed(shelf() / "sub", "move-me.txt"); }));
    EXPECT_EQ(providertest::xattr(shelf() / "sub" / "move-me.txt", "user.cloud.id"), movedId);
    EXPECT_EQ(cat(shelf() / "sub" / "move-me.txt"), "m");

    // Content replaced in the cloud: the new size and time, and the new bytes when read.
    struct Replaced {
        const char* name;
        std::string content;
        std::int64_t modified;
    };
    for (const Replaced& r : {Replaced{"replace-me.txt", "new, longer bytes", 1700000003000},
                              Replaced{"replace-hydrated.txt", "new hydrated", 1700000004000}}) {
        SCOPED_TRACE(r.name);
        struct stat st {};
        ASSERT_EQ(::stat((shelf() / r.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(r.content.size()));
        EXPECT_EQ(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000, r.modified);
        EXPECT_EQ(cat(shelf() / r.name), r.content);
    }
    // `ls -l` shows when the cloud last saved the item.
    EXPECT_NE(run({"ls", "-l", "--time-style=+%s", (shelf() / "renamed.txt").string()}).out.find(" 1700000001 "),
              std::string::npos);

    // The deleted file that had local content is in the trash, the dehydrated one is gone.
    const fs::path trashed = harness_->sandbox().root() / "data" / "Trash" / "files";
    std::string trashedContent;
    for (const auto& entry : fs::directory_iterator(trashed))
        if (entry.path().filename().string().rfind("delete-hydrated", 0) == 0) trashedContent = providertest::readFile(entry.path());
    EXPECT_EQ(trashedContent, "kept in the trash");
    for (const auto& entry : fs::directory_iterator(trashed))
        EXPECT_NE(entry.path().filename().string().rfind("delete-me", 0), 0u) << "nothing of it was local";
}

TEST_F(TwoWayTest, LocalAndCloudEditsOfOneFileKeepBoth) {
    const std::string id = cloudFile("report.txt", "base version");
    const fs::path file = shelf() / "report.txt";
    providertest::StdoutCapture out;
    ASSERT_EQ(cat(file), "base version");
    // Another device saved first (stamped with a time older than the local edit, as a device
    // with a slow clock would), while the local save waits for the cloud to answer.
    harness_->server().setFaults("/note/cloudBook/getCloudBookDetail", busyReplies(40));
    harness_->server().replaceContent(id, "cloud edit", 1600000000000);
    write(file, "local edit");

    std::vector<std::string> copies;
    ASSERT_TRUE(afterRefresh(shelf(), [&] {
        copies = conflictCopies("report", ".txt");
        return copies.size() == 1;
    })) << ls(shelf());
    harness_->server().clearFaults();
    EXPECT_TRUE(eventually([&] { return cat(file) == "cloud edit"; }, 20s));
    EXPECT_EQ(cat(shelf() / copies[0]), "local edit");
    EXPECT_EQ(providertest::xattr(file, "user.cloud.id"), id);
    // The copy is a new item with the local bytes; the cloud's item keeps its version.
    ASSERT_TRUE(eventually([&] { return live(copies[0]).size() == 1; }, 30s));
    EXPECT_EQ(live(copies[0])[0].value("fileMd5", ""), md5Hex("local edit"));
    EXPECT_NE(live(copies[0])[0].value("cloudId", ""), id);
    EXPECT_EQ(harness_->record(id).value("fileMd5", ""), md5Hex("cloud edit"));
    EXPECT_TRUE(eventually([&] { return harness_->tasks().isIdle(); }, 30s));
    EXPECT_EQ(harness_->record(id).value("fileMd5", ""), md5Hex("cloud edit")) << "the local edit never overwrote it";
    EXPECT_EQ(noticesNaming(copies[0], out), 1u) << "one notification names the copy";
}

TEST_F(TwoWayTest, ALocalFileWithACloudItemsNameBecomesAConflictCopy) {
    ASSERT_TRUE(afterRefresh(shelf(), [&] { return true; }));
    providertest::StdoutCapture out;
    // The local file waits for its upload while the same name appears in the cloud.
    harness_->server().setFaults("/common/common/getUploadUrl", busyReplies(40));
    write(shelf() / "same.txt", "local bytes");
    ASSERT_TRUE(eventually([&] { return state(shelf() / "same.txt").find("pending") != std::string::npos; }, 20s));
    const std::string id = harness_->server().createFile(shelfId_, "same.txt", "cloud bytes")["cloudId"];

    std::vector<std::string> copies;
    ASSERT_TRUE(afterRefresh(shelf(), [&] {
        copies = conflictCopies("same", ".txt");
        return copies.size() == 1 && providertest::xattr(shelf() / "same.txt", "user.cloud.id") == id;
    })) << ls(shelf());
    harness_->server().clearFaults();
    EXPECT_EQ(cat(shelf() / "same.txt"), "cloud bytes");
    EXPECT_EQ(cat(shelf() / copies[0]), "local bytes");
    ASSERT_TRUE(eventually([&] { return live(copies[0]).size() == 1; }, 30s));
    EXPECT_EQ(live(copies[0])[0].value("fileMd5", ""), md5Hex("local bytes"));
    EXPECT_TRUE(eventually([&] { return harness_->tasks().isIdle(); }, 30s));
    ASSERT_EQ(live("same.txt").size(), 1u) << "the cloud's item only: the local bytes went to the copy";
    EXPECT_EQ(live("same.txt")[0].value("fileMd5", ""), md5Hex("cloud bytes"));
    EXPECT_EQ(noticesNaming(copies[0], out), 1u) << "one notification names the copy";
}

TEST_F(TwoWayTest, ALocalRenameIsNoNewVersion) {
    const std::string id = cloudFile("chapter.txt", "chapter one");
    ASSERT_EQ(cat(shelf() / "chapter.txt"), "chapter one");
    ASSERT_EQ(run({"mv", (shelf() / "chapter.txt").string(), (shelf() / "chapter-1.txt").string()}).exitCode, 0);
    ASSERT_TRUE(eventually([&] { return harness_->record(id).value("name", "") == "chapter-1.txt"; }, 20s));
    // The next listings leave the local copy as it is, whatever time the service gave the
    // renamed item.
    harness_->server().createFile(shelfId_, "later.txt", "l");
    ASSERT_TRUE(afterRefresh(shelf(), [&] { return listed(shelf(), "later.txt"); }));
    EXPECT_EQ(state(shelf() / "chapter-1.txt"), "placeholder in-sync hydrated");
    EXPECT_TRUE(conflictCopies("chapter", ".txt").empty());
}

TEST_F(TwoWayTest, ARenameMadeOfflineIsPushedWhenTheServiceReturnsAndKeptMeanwhile) {
    const std::string id = cloudFile("draft.txt", "draft");
    harness_->server().stop();
    ASSERT_EQ(run({"mv", (shelf() / "draft.txt").string(), (shelf() / "final.txt").string()}).exitCode, 0);
    ASSERT_TRUE(eventually([&] {
        for (const SyncTask& t : harness_->tasks().pendingTasks())
            if (t.kind == static_cast<std::uint8_t>(SyncTaskKind::Rename)) return true;
        return false;
    }, 20s));
    harness_->server().start();
    ASSERT_TRUE(eventually([&] { return harness_->record(id).value("name", "") == "final.txt"; }, 30s));
    // Listings after it agree with the local name.
    harness_->server().createFile(shelfId_, "after.txt", "a");
    ASSERT_TRUE(afterRefresh(shelf(), [&] { return listed(shelf(), "after.txt"); }));
    EXPECT_TRUE(listed(shelf(), "final.txt"));
    EXPECT_FALSE(listed(shelf(), "draft.txt"));
}

}  // namespace
}  // namespace skyfold
