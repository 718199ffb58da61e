// The engine through the real cloud-files filter mounted on the sync root, with the provider's
// callbacks and skyfold-cloud as the peer. What a user does runs in other processes (cp, mkdir,
// rm, setfattr, ls): requests of this process raise no callbacks.
#include <sys/xattr.h>

#include <atomic>
#include <fstream>
#include <mutex>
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
#include "tests/support/log_capture.h"

namespace skyfold {
namespace {

namespace fs = std::filesystem;
using providertest::eventually;
using providertest::run;
using testsupport::LogCapture;

class EndToEndTest : public synctest::MountedEngineTest {
protected:
    fs::path source(const std::string& name, const std::string& content) {
        const fs::path p = harness_->sandbox().root() / "src" / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
};

TEST_F(EndToEndTest, CopiedDocumentsAreUploadedAndOthersLeaveTheDrive) {
    const std::string txt = "plain text notes";
    const std::string jpg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(70000, 'p');
    auto copied = run({"cp", source("notes.txt", txt).string(), source("photo.JPG", jpg).string(),
                       source("archive.zip", "zip").string(), source("README", "readme").string(), shelf().string()});
    ASSERT_EQ(copied.exitCode, 0) << copied.err;
    copied = run({"cp", source("loose.txt", "loose").string(), harness_->root().string()});
    ASSERT_EQ(copied.exitCode, 0) << copied.err;
    ASSERT_TRUE(eventually([&] { return liveRecord("notes.txt").is_object() && liveRecord("photo.JPG").is_object(); },
                           std::chrono::seconds(30)));
    const std::string shelfId = harness_->topFolderId("我的书架");
    struct Expect {
        const char* name;
        const std::string& content;
        const char* extension;
        const char* dir;
    };
    for (const Expect& e : {Expect{"notes.txt", txt, ".txt", "attachment"}, Expect{"photo.JPG", jpg, ".JPG", "image"}}) {
        SCOPED_TRACE(e.name);
        const nlohmann::json r = liveRecord(e.name);
        EXPECT_EQ(r["parentFolderId"], shelfId);
        EXPECT_EQ(r["extension"], e.extension);
        EXPECT_EQ(r["fileUrlDir"], e.dir);
        EXPECT_EQ(r["fileMd5"], md5Hex(e.content));
        EXPECT_EQ(r["fileSize"], e.content.size());
        EXPECT_EQ(harness_->server().object(r["fileUrl"]), e.content);
        EXPECT_TRUE(eventually([&] { return providertest::xattr(shelf() / e.name, "user.cloud.id") == r["cloudId"]; }));
    }
    EXPECT_TRUE(eventually([&] { return !fs::exists(shelf() / "archive.zip") && !fs::exists(shelf() / "README") &&
                                        !fs::exists(harness_->root() / "loose.txt"); }));
    EXPECT_EQ(providertest::readFile(trash_ / "files" / "archive.zip"), "zip");
    EXPECT_EQ(providertest::readFile(trash_ / "files" / "README"), "readme");
    EXPECT_EQ(providertest::readFile(trash_ / "files" / "loose.txt"), "loose");
    const auto shown = notifications();
    for (const wchar_t* text : {L"禁止添加文件类型: .zip", L"禁止添加文件类型: ", L"禁止在跟目录创建文件"})
        EXPECT_NE(std::find(shown.begin(), shown.end(), text), shown.end()) << wideToUtf8(text);
    EXPECT_FALSE(liveRecord("archive.zip").is_object());
    EXPECT_FALSE(liveRecord("loose.txt").is_object());
}

TEST_F(EndToEndTest, NewFolderIsCreatedAtOnceAndFilesMovedInFollow) {
    ASSERT_EQ(run({"mkdir", (library() / "新建文件夹").string()}).exitCode, 0);
    ASSERT_TRUE(eventually([&] { return liveRecord("新建文件夹").is_object(); }, std::chrono::seconds(20)));
    EXPECT_EQ(liveRecord("新建文件夹")["fileType"], 0);
    // A browser-style download: written under a temporary name, then renamed.
    ASSERT_EQ(run({"cp", source("paper.pdf.part", "%PDF-1.7").string(), (library() / "新建文件夹").string()}).exitCode, 0);
    ASSERT_EQ(run({"mv", (library() / "新建文件夹" / "paper.pdf.part").string(), (library() / "新建文件夹" / "paper.pdf").string()}).exitCode, 0);
    ASSERT_TRUE(eventually([&] { return liveRecord("paper.pdf").is_object(); }, std::chrono::seconds(20)));
    EXPECT_EQ(liveRecord("paper.pdf")["parentFolderId"], liveRecord("新建文件夹")["cloudId"]);
}

TEST_F(EndToEndTest, QuotaAtZeroRefusesFiles) {
    harness_->server().setConfig({{"quota", 0}});
    ASSERT_EQ(run({"cp", source("full.epub", "epub").string(), shelf().string()}).exitCode, 0);
    ASSERT_TRUE(eventually([&] { return !fs::exists(shelf() / "full.epub"); }, std::chrono::seconds(20)));
    EXPECT_EQ(providertest::readFile(trash_ / "files" / "full.epub"), "epub");
    const auto shown = notifications();
    EXPECT_NE(std::find(shown.begin(), shown.end(), L"剩余空间不够，无法上传文件"), shown.end());
}

TEST_F(EndToEndTest, RemovedPlaceholderIsDeletedInTheCloud) {
    const std::string id = harness_->server().createFile(harness_->topFolderId("我的书架"), "old.txt", "old")["cloudId"];
    ASSERT_TRUE(eventually([&] { return run({"ls", shelf().string()}).out.find("old.txt") != std::string::npos; }));
    ASSERT_EQ(run({"rm", (shelf() / "old.txt").string()}).exitCode, 0);
    ASSERT_TRUE(eventually([&] { return harness_->record(id).value("status", 0) == 1; }, std::chrono::seconds(20)));
}

TEST_F(EndToEndTest, PinHydratesAndUnpinDehydrates) {
    const std::string content(200000, 'h');
    harness_->server().createFile(harness_->topFolderId("我的文库"), "big.txt", content);
    ASSERT_TRUE(eventually([&] { return run({"ls", library().string()}).out.find("big.txt") != std::string::npos; }));
    const fs::path file = library() / "big.txt";
    auto state = [&] { return providertest::xattr(file, "user.cloud.state"); };
    ASSERT_NE(state().find("dehydrated"), std::string::npos) << state();
    ASSERT_EQ(run({"setfattr", "-n", "user.cloud.pin", "-v", "pinned", file.string()}).exitCode, 0);
    ASSERT_TRUE(eventually([&] { return state().find("dehydrated") == std::string::npos && state().find("hydrated") != std::string::npos; },
                           std::chrono::seconds(20)))
        << state();
    ASSERT_EQ(run({"setfattr", "-n", "user.cloud.pin", "-v", "unpinned", file.string()}).exitCode, 0);
    ASSERT_TRUE(eventually([&] { return state().find("dehydrated") != std::string::npos; }, std::chrono::seconds(20))) << state();
}

// Pinning starts the download and goes on: new local files are uploaded while it runs.
TEST_F(EndToEndTest, APinnedFileDownloadsWithoutHoldingNewFiles) {
    harness_->server().createFile(harness_->topFolderId("我的文库"), "pinned.bin", std::string(3 * 1024 * 1024, 'p'));
    ASSERT_TRUE(eventually([&] { return run({"ls", library().string()}).out.find("pinned.bin") != std::string::npos; }));
    // The download sends nothing for a minute.
    harness_->server().setFaults("/object/", nlohmann::json::array({{{"stall_after", 0}, {"stall_ms", 60000}}}));
    ASSERT_EQ(run({"setfattr", "-n", "user.cloud.pin", "-v", "pinned", (library() / "pinned.bin").string()}).exitCode, 0);
    ASSERT_TRUE(eventually([&] { return harness_->cloud().transferClientCount() > 0; }));
    ASSERT_EQ(run({"cp", source("while-pinning.txt", "new notes").string(), library().string()}).exitCode, 0);
    EXPECT_TRUE(eventually([&] { return liveRecord("while-pinning.txt").is_object(); }, std::chrono::seconds(20)));
}

TEST_F(EndToEndTest, FilesCopiedAcrossAnOutageAreSavedAfterItAndNeverShownInSyncBefore) {
    // A shortened outage: long enough for many more than five tries at the test's pauses.
    constexpr int Files = 20;
    auto name = [](int i) { return "doc" + std::to_string(i) + ".txt"; };
    auto content = [](int i) { return "document " + std::to_string(i) + std::string(i * 100, 'x'); };
    auto state = [&](int i) { return providertest::xattr(shelf() / name(i), "user.cloud.state"); };
    auto cloudId = [&](int i) { return providertest::xattr(shelf() / name(i), "user.cloud.id"); };
    // In sync means in the cloud: no file is marked in sync without its cloud id.
    auto noneFalselyInSync = [&](int upTo) {
        for (int i = 0; i < upTo; ++i) {
            if (state(i).find("placeholder in-sync") != std::string::npos && cloudId(i).empty()) {
                ADD_FAILURE() << name(i) << " shown in sync without a cloud id";
                return false;
            }
        }
        return true;
    };
    auto copy = [&](int from, int to) {
        std::vector<std::string> args = {"cp"};
        for (int i = from; i < to; ++i) args.push_back(source(name(i), content(i)).string());
        args.push_back(shelf().string());
        ASSERT_EQ(run(args).exitCode, 0);
    };
    copy(0, Files / 2);
    ASSERT_TRUE(eventually([&] { return !cloudId(2).empty(); }, std::chrono::seconds(30)));
    harness_->server().stop();
    copy(Files / 2, Files);
    const auto outageEnds = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (std::chrono::steady_clock::now() < outageEnds) {
        ASSERT_TRUE(noneFalselyInSync(Files));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // Waiting for the service, a new file is either queued as a placeholder that says so, or,
    // when a refresh during the outage made the storage figure unknown, still held as it was.
    for (int i = Files / 2; i < Files; ++i) {
        SCOPED_TRACE(name(i));
        EXPECT_TRUE(cloudId(i).empty());
        const std::string waiting = state(i);
        EXPECT_TRUE(waiting == "placeholder not-in-sync pending hydrated" || waiting == "ordinary") << waiting;
    }
    harness_->server().start();

    ASSERT_TRUE(eventually([&] { return harness_->tasks().isIdle() && !cloudId(Files - 1).empty(); },
                           std::chrono::seconds(60)));
    for (int i = 0; i < Files; ++i) {
        SCOPED_TRACE(name(i));
        const nlohmann::json r = liveRecord(name(i));
        ASSERT_TRUE(r.is_object());
        EXPECT_EQ(r["fileMd5"], md5Hex(content(i)));
        EXPECT_EQ(cloudId(i), r["cloudId"]);
        EXPECT_EQ(state(i), "placeholder in-sync hydrated");
        EXPECT_FALSE(fs::exists(trash_ / "files" / name(i)));
    }
    EXPECT_EQ(fs::file_size(harness_->tasks().taskFilePath()), 0u);
}

TEST_F(EndToEndTest, FileAddedOnTheServerShowsAfterTheRefresh) {
    ASSERT_TRUE(eventually([&] { return run({"ls", shelf().string()}).exitCode == 0; }));
    harness_->server().createFile(harness_->topFolderId("我的书架"), "from-cloud.pdf", "%PDF");
    EXPECT_TRUE(eventually([&] { return run({"ls", shelf().string()}).out.find("from-cloud.pdf") != std::string::npos; },
                           std::chrono::seconds(20)));
}

// Ordinary uploads, a refused file, a new folder, a pin and unpin and the periodic refresh:
// the engine reaches every item in the filter's store, never through the mount it serves
// itself (a request it would have to answer itself), and a new file logs no error.
TEST_F(EndToEndTest, EngineWorksWithoutItsOwnMountAndLogsNoErrorForGoodUploads) {
    const std::uint64_t before = guardedOwnMountRequests();
    const auto mark = LogCapture::size();
    const std::string content(300000, 'c');
    harness_->server().createFile(harness_->topFolderId("我的文库"), "cloud.txt", content);
    ASSERT_EQ(run({"cp", source("first.txt", "first").string(), source("second.pdf", "%PDF second").string(),
                   source("refused.zip", "zip").string(), shelf().string()})
                  .exitCode,
              0);
    ASSERT_EQ(run({"mkdir", (library() / "新文件夹").string()}).exitCode, 0);
    ASSERT_TRUE(eventually([&] { return liveRecord("first.txt").is_object() && liveRecord("second.pdf").is_object() &&
                                        liveRecord("新文件夹").is_object() && !fs::exists(shelf() / "refused.zip"); },
                           std::chrono::seconds(30)));
    const fs::path pinned = library() / "cloud.txt";
    ASSERT_TRUE(eventually([&] { return run({"ls", library().string()}).out.find("cloud.txt") != std::string::npos; }));
    ASSERT_EQ(run({"setfattr", "-n", "user.cloud.pin", "-v", "pinned", pinned.string()}).exitCode, 0);
    ASSERT_TRUE(eventually([&] {
        const std::string state = providertest::xattr(pinned, "user.cloud.state");
        return state.find("dehydrated") == std::string::npos && state.find("hydrated") != std::string::npos;
    }, std::chrono::seconds(20)));
    // At least one periodic refresh walks the tree meanwhile.
    ASSERT_TRUE(eventually([&] { return LogCapture::since(mark).find("定时刷新线程执行") != std::string::npos; },
                           std::chrono::seconds(20)));
    EXPECT_EQ(guardedOwnMountRequests(), before) << "the engine sent requests through its own mount";
    const std::string log = LogCapture::since(mark);
    EXPECT_EQ(log.find("获取id失败"), std::string::npos) << log;
    EXPECT_EQ(log.find("[ERR]"), std::string::npos) << log;
}

// Browsers and editors keep work files beside the document while they write it: those are
// neither uploaded nor refused, wherever they are; the final name they get is new.
TEST_F(EndToEndTest, TemporaryFilesAreLeftAloneUntilRenamedToTheirFinalName) {
    const std::vector<std::string> names = {"paper.pdf.part", "book.epub.crdownload", ".notes.txt.swp", "~$report.docx",
                                            ".~lock.report.docx#", "upload.tmp", ".hidden"};
    std::vector<std::string> argv = {"cp"};
    for (const std::string& name : names) argv.push_back(source(name, "partial " + name).string());
    argv.push_back(shelf().string());
    ASSERT_EQ(run(argv).exitCode, 0);
    ASSERT_EQ(run({"cp", source("root.part", "partial").string(), harness_->root().string()}).exitCode, 0);
    ASSERT_EQ(run({"mkdir", (shelf() / ".cache").string()}).exitCode, 0);
    ASSERT_EQ(run({"cp", source("inside.txt", "cached").string(), (shelf() / ".cache").string()}).exitCode, 0);
    // Several copy-completion passes go by.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(providertest::readFile(shelf() / name), "partial " + name);
        EXPECT_FALSE(fs::exists(trash_ / "files" / name));
        EXPECT_FALSE(liveRecord(name).is_object());
    }
    EXPECT_TRUE(fs::exists(harness_->root() / "root.part"));
    EXPECT_EQ(providertest::xattr(shelf() / ".cache" / "inside.txt", "user.cloud.state"), "ordinary");
    EXPECT_FALSE(liveRecord("inside.txt").is_object());
    EXPECT_TRUE(notifications().empty());

    ASSERT_EQ(run({"mv", (shelf() / "paper.pdf.part").string(), (shelf() / "paper.pdf").string()}).exitCode, 0);
    ASSERT_TRUE(eventually([&] { return liveRecord("paper.pdf").is_object(); }, std::chrono::seconds(20)));
    EXPECT_EQ(harness_->server().object(liveRecord("paper.pdf")["fileUrl"]), "partial paper.pdf.part");
}

// An upload address handed over by the service that is no http(s) URL never reaches a local
// file; the next attempt uploads to a real one.
TEST_F(EndToEndTest, UploadAddressOfAnotherProtocolNeverWritesALocalFile) {
    const fs::path victim = harness_->sandbox().root() / "victim.txt";
    std::ofstream(victim, std::ios::binary) << "must stay";
    harness_->server().setFaults("/common/common/getUploadUrl",
                                 nlohmann::json::array({{{"code", 200}, {"data", {{"url", "file://" + victim.string()}}}}}));
    ASSERT_EQ(run({"cp", source("report.txt", "the report").string(), shelf().string()}).exitCode, 0);
    ASSERT_TRUE(eventually([&] { return liveRecord("report.txt").is_object(); }, std::chrono::seconds(30)));
    EXPECT_EQ(providertest::readFile(victim), "must stay");
    EXPECT_EQ(harness_->server().object(liveRecord("report.txt")["fileUrl"]), "the report");
}

// Paths of 260 UTF-16 units or more do not fit the task file's record: a delete still goes
// through, and a new file that cannot be queued is named to the user.
TEST_F(EndToEndTest, LongPathsAreDeletedAndNamedWhenTheyCannotBeUploaded) {
    const std::size_t shelfUnits = utf8ToWide(shelf().string()).size();
    const std::string folderName(200, 'f');
    const std::size_t fileUnits = std::max<std::size_t>(20, 280 - std::min<std::size_t>(260, shelfUnits + 1 + 200 + 1));
    const std::string fileName = std::string(fileUnits - 4, 'n') + ".txt";
    const std::string folderId = harness_->server().createFolder(harness_->topFolderId("我的书架"), folderName);
    const std::string fileId = harness_->server().createFile(folderId, fileName, "long")["cloudId"];
    const fs::path folder = shelf() / folderName;
    ASSERT_GE(utf8ToWide((folder / fileName).string()).size(), 260u);
    ASSERT_TRUE(eventually([&] { return run({"ls", folder.string()}).out.find(fileName) != std::string::npos; }));

    const auto removed = run({"rm", (folder / fileName).string()});
    EXPECT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_TRUE(eventually([&] { return harness_->record(fileId).value("status", 0) == 1; }, std::chrono::seconds(20)));

    const std::string newName = "z" + fileName;
    ASSERT_EQ(run({"cp", source(newName, "new").string(), folder.string()}).exitCode, 0);
    EXPECT_TRUE(eventually([&] {
        for (const std::wstring& text : notifications())
            if (text.find(L"路径过长，无法上传") == 0 && text.find(utf8ToWide(newName)) != std::wstring::npos)
                return true;
        return false;
    }, std::chrono::seconds(20)));
    EXPECT_EQ(providertest::readFile(folder / newName), "new");
}

// The fallbacks (the batch of changes, the stable write time over a pass) take half a minute
// here: what is saved sooner went through its writer's close.
class WriterDoneTest : public EndToEndTest {
protected:
    SyncTimings timings() const override {
        SyncTimings slow = EndToEndTest::timings();
        slow.batchPeriod = std::chrono::seconds(30);
        slow.copyPass = std::chrono::seconds(30);
        return slow;
    }
    // The saves of files with this name that reached the service, deleted ones included.
    std::size_t saves(const std::string& name) {
        std::size_t n = 0;
        for (const auto& r : harness_->server().records()) n += r.value("name", "") == name;
        return n;
    }
};

TEST_F(WriterDoneTest, AFileCopiedInIsSavedOnceItsWriterIsDone) {
    const std::string content(1024, 'k');
    ASSERT_EQ(run({"cp", source("small.txt", content).string(), shelf().string()}).exitCode, 0);
    ASSERT_TRUE(eventually([&] { return liveRecord("small.txt").is_object(); }, std::chrono::seconds(20)));
    EXPECT_EQ(harness_->server().object(liveRecord("small.txt")["fileUrl"]), content);
    EXPECT_TRUE(eventually([&] { return !providertest::xattr(shelf() / "small.txt", "user.cloud.id").empty(); }));
}

// Never a file still being written: one written in several opens, each closed after a pause
// shorter than the settle time, is saved once, with what the last write left.
TEST_F(WriterDoneTest, AFileWrittenInSeveralOpensWithShortPausesIsSavedOnceWithItsFinalContent) {
    const fs::path file = shelf() / "parts.txt";
    const std::string q = "'" + file.string() + "'";
    const auto written = run({"sh", "-c", "printf one > " + q + " && sleep 0.15 && printf two >> " + q +
                                               " && sleep 0.15 && printf three >> " + q + " && sleep 0.15 && printf four >> " + q});
    ASSERT_EQ(written.exitCode, 0) << written.err;
    ASSERT_TRUE(eventually([&] { return liveRecord("parts.txt").is_object(); }, std::chrono::seconds(20)));
    // Time for a second save, were there one.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(saves("parts.txt"), 1u);
    EXPECT_EQ(harness_->server().object(liveRecord("parts.txt")["fileUrl"]), "onetwothreefour");
    EXPECT_EQ(liveRecord("parts.txt")["fileMd5"], md5Hex("onetwothreefour"));
}

// A file in a new folder waits for its folder, whose change comes with the next batch.
TEST_F(WriterDoneTest, AFileInANewFolderFollowsItsFolder) {
    ASSERT_EQ(run({"mkdir", (library() / "fresh").string()}).exitCode, 0);
    ASSERT_EQ(run({"cp", source("inner.txt", "inner").string(), (library() / "fresh").string()}).exitCode, 0);
    ASSERT_TRUE(eventually([&] { return liveRecord("inner.txt").is_object(); }, std::chrono::seconds(25)));
    EXPECT_EQ(liveRecord("inner.txt")["parentFolderId"], liveRecord("fresh")["cloudId"]);
    EXPECT_EQ(saves("inner.txt"), 1u);
}

}  // namespace
}  // namespace skyfold
