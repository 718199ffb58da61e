#include <fstream>
#include <sstream>
#include <thread>

#include "cloud/hashing.h"
#include "sync/tests/engine_fixture.h"

namespace skyfold::testing {
namespace {

namespace fs = std::filesystem;
using testsupport::LogCapture;

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool contains(const std::vector<std::wstring>& v, const std::wstring& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

TEST_F(EngineTest, AcceptedFilesAreUploadedSavedAndStamped) {
    struct Case {
        const char* name;
        std::string content;
        const char* extension;
        const char* uploadKind;
    };
    const Case cases[] = {
        {"notes.txt", "some notes", ".txt", "attachment"},
        {"photo.JPG", std::string("\xFF\xD8\xFF", 3) + std::string(5000, 'j'), ".JPG", "image"},
        {"empty.txt", "", ".txt", "attachment"},
    };
    for (const Case& c : cases) writeFile(shelf() / c.name, c.content);
    for (const Case& c : cases) engine_->checkAndQueueUpload(pathWide(shelf() / c.name));
    drainQueue();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const nlohmann::json r = recordNamed(c.name);
        ASSERT_TRUE(r.is_object());
        EXPECT_EQ(r["parentFolderId"], wideToUtf8(id(shelf())));
        EXPECT_EQ(r["extension"], c.extension);
        EXPECT_EQ(r["fileUrlDir"], c.uploadKind);
        EXPECT_EQ(r["fileMd5"], md5Hex(c.content));
        EXPECT_EQ(r["fileSize"], c.content.size());
        const std::string objectName = r["fileUrl"];
        EXPECT_EQ(objectName.rfind(md5Hex(c.content) + "_", 0), 0u) << objectName;
        EXPECT_TRUE(objectName.size() > 3 && objectName.substr(objectName.size() - 4) == c.extension);
        EXPECT_EQ(server_.object(objectName), c.content);
        EXPECT_EQ(id(shelf() / c.name), utf8ToWide(r["cloudId"].get<std::string>()));
    }
    EXPECT_TRUE(queue_->pendingTasks().empty());
}

TEST_F(EngineTest, RefusedFilesGoToTheTrashWithANotification) {
    struct Case {
        const char* name;
        std::wstring notification;
        const char* logLine;
    };
    const Case cases[] = {
        {"archive.zip", L"禁止添加文件类型: .zip", "禁止在本地创建文件类型: .zip 路径: "},
        {"README", L"禁止添加文件类型: ", "禁止在本地创建文件类型:  路径: "},
        {"movie.MKV", L"禁止添加文件类型: .mkv", "禁止在本地创建文件类型: .mkv 路径: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = library() / c.name;
        writeFile(file, "content of " + std::string(c.name));
        const auto mark = LogCapture::size();
        engine_->checkAndQueueUpload(pathWide(file));
        const std::string log = LogCapture::since(mark);
        EXPECT_NE(log.find(c.logLine + file.string()), std::string::npos) << log;
        EXPECT_NE(log.find("删除文件成功: " + file.string()), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(readFile(trash_ / "files" / c.name), "content of " + std::string(c.name));
        EXPECT_TRUE(fs::exists(trash_ / "info" / (std::string(c.name) + ".trashinfo")));
        EXPECT_EQ(services_->notifications().back(), c.notification);
    }
    EXPECT_TRUE(queue_->pendingTasks().empty());
}

TEST_F(EngineTest, WithoutStorageEveryFileIsRefused) {
    server_.setConfig({{"quota", 0}});
    const fs::path file = shelf() / "book.epub";
    writeFile(file, "epub");
    const auto mark = LogCapture::size();
    engine_->checkAndQueueUpload(pathWide(file));
    EXPECT_NE(LogCapture::since(mark).find("剩余空间不够，无法上传文件: 0"), std::string::npos);
    EXPECT_EQ(services_->notifications().back(), L"剩余空间不够，无法上传文件");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(readFile(trash_ / "files" / "book.epub"), "epub");
    EXPECT_TRUE(queue_->pendingTasks().empty());

    // With storage known to be left, no storage request is made for the file.
    server_.setConfig({{"quota", 1 << 30}});
    api_->residueUserStorage();
    server_.clearRequests();
    writeFile(file, "epub");
    engine_->checkAndQueueUpload(pathWide(file));
    EXPECT_EQ(queue_->pendingTasks().size(), 1u);
    for (const auto& r : server_.requests()) EXPECT_NE(r["path"], "/note/storageCapacity/residueUserStorage");
}

TEST_F(EngineTest, ItemsOutsideTheTopLevelFoldersLeaveTheSyncRoot) {
    writeFile(root_ / "loose.txt", "loose");
    writeFile(root_ / "其他" / "deep" / "x.txt", "x");
    writeFile(shelf() / "keep.txt", "keep");
    const auto mark = LogCapture::size();
    engine_->onItemAdded(pathWide(root_ / "loose.txt"));
    engine_->onItemAdded(pathWide(root_ / "其他" / "deep" / "x.txt"));
    const std::string log = LogCapture::since(mark);
    EXPECT_NE(log.find("禁止在跟目录创建文件\"" + (root_ / "loose.txt").string() + "\""), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(root_ / "loose.txt"));
    EXPECT_FALSE(fs::exists(root_ / "其他"));
    EXPECT_EQ(readFile(trash_ / "files" / "其他" / "deep" / "x.txt"), "x");
    EXPECT_EQ(services_->notifications(), (std::vector<std::wstring>{L"禁止在跟目录创建文件", L"禁止在跟目录创建文件"}));
    EXPECT_TRUE(fs::exists(root_) && fs::exists(shelf()) && fs::exists(library()));
    EXPECT_EQ(readFile(shelf() / "keep.txt"), "keep");
}

TEST_F(EngineTest, LinkInsideAShelfPointingOutsideIsRefusedAsALink) {
    const fs::path outside = box_.root() / "outside.txt";
    writeFile(outside, "private");
    fs::create_symlink(outside, shelf() / "link.txt");
    engine_->onItemAdded(pathWide(shelf() / "link.txt"));
    EXPECT_EQ(engine_->pendingCopies(), std::vector<std::wstring>{pathWide(shelf() / "link.txt")});
    engine_->checkAndQueueUpload(pathWide(shelf() / "link.txt"));
    EXPECT_TRUE(fs::is_symlink(trash_ / "files" / "link.txt"));
    EXPECT_EQ(readFile(outside), "private");
    EXPECT_TRUE(fs::exists(shelf()));
    EXPECT_TRUE(queue_->pendingTasks().empty());
}

TEST_F(EngineTest, NewFolderIsQueuedAtOnceAndItsFilesFollowIt) {
    const fs::path folder = library() / "新建文件夹";
    writeFile(folder / "a.pdf", "%PDF");
    engine_->onItemAdded(pathWide(folder));
    ASSERT_EQ(queue_->pendingTasks().size(), 1u);
    EXPECT_TRUE(queue_->pendingTasks()[0].isDirectory);
    EXPECT_TRUE(services_->isPlaceholder(pathWide(folder)));
    engine_->onItemAdded(pathWide(folder));  // reported twice: queued once
    EXPECT_EQ(queue_->pendingTasks().size(), 1u);
    engine_->onItemAdded(pathWide(folder / "a.pdf"));
    engine_->copyCompletionPass();
    engine_->copyCompletionPass();
    ASSERT_EQ(queue_->pendingTasks().size(), 2u);
    drainQueue();
    const nlohmann::json f = recordNamed("新建文件夹");
    ASSERT_TRUE(f.is_object());
    EXPECT_EQ(f["fileType"], 0);
    EXPECT_EQ(f["parentFolderId"], wideToUtf8(id(library())));
    const nlohmann::json a = recordNamed("a.pdf");
    ASSERT_TRUE(a.is_object());
    EXPECT_EQ(a["parentFolderId"], f["cloudId"]);
}

TEST_F(EngineTest, AddTaskParentRules) {
    // The parent is a placeholder whose own upload has not happened yet: retried.
    const fs::path pendingFolder = shelf() / "pending";
    writeFile(pendingFolder / "a.txt", "a");
    services_->ConvertToPlaceholder(pathWide(pendingFolder), L"");
    SyncTask waiting = *makeSyncTask(SyncTaskKind::Add, pathWide(pendingFolder / "a.txt"), false);
    engine_->processAddTask(*queue_, waiting);
    ASSERT_EQ(queue_->pendingTasks().size(), 1u);
    EXPECT_EQ(queue_->pendingTasks()[0].retryCount, 1);

    // The parent is no placeholder at all, or the item is gone: the task ends, nothing is sent.
    const fs::path foreign = shelf() / "foreign";
    writeFile(foreign / "b.txt", "b");
    server_.clearRequests();
    SyncTask orphan = *makeSyncTask(SyncTaskKind::Add, pathWide(foreign / "b.txt"), false);
    engine_->processAddTask(*queue_, orphan);
    SyncTask gone = *makeSyncTask(SyncTaskKind::Add, pathWide(shelf() / "gone.txt"), false);
    engine_->processAddTask(*queue_, gone);
    EXPECT_EQ(queue_->pendingTasks().size(), 1u);
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(EngineTest, FailedUploadUrlIsRetriedFiveTimes) {
    writeFile(shelf() / "r.txt", "r");
    server_.setFaults("/common/common/getUploadUrl", nlohmann::json::array({
        {{"code", 200}, {"data", {{"url", 5}}}}, {{"code", 200}, {"data", {{"url", 5}}}},
        {{"code", 200}, {"data", {{"url", 5}}}}, {{"code", 200}, {"data", {{"url", 5}}}},
        {{"code", 200}, {"data", {{"url", 5}}}}}));
    const auto mark = LogCapture::size();
    queue_->enqueue(*makeSyncTask(SyncTaskKind::Add, pathWide(shelf() / "r.txt"), false));
    drainQueue();
    const std::string log = LogCapture::since(mark);
    std::size_t failures = 0;
    for (std::size_t at = 0; (at = log.find("创建文件 异常: type must be string, but is number", at)) != std::string::npos; ++at)
        ++failures;
    EXPECT_EQ(failures, 5u);
    EXPECT_FALSE(recordNamed("r.txt").is_object());
    // Given up: kept for a later try, not dropped.
    ASSERT_EQ(queue_->pendingTasks().size(), 1u);
    EXPECT_TRUE(queue_->snapshot(1).first[0].givenUp);
}

TEST_F(EngineTest, DeleteTasksReachTheServerAndReloadedOnesAreDropped) {
    const std::string fileId = server_.createFile(wideToUtf8(id(shelf())), "old.txt", "old")["cloudId"];
    const std::string folderId = server_.createFolder(wideToUtf8(id(shelf())), "old folder");
    SyncTask file = *makeSyncTask(SyncTaskKind::Delete, pathWide(shelf() / "old.txt"), false);
    ASSERT_TRUE(file.setCloudId(fileId));
    ASSERT_TRUE(file.setParentFolderId(wideToUtf8(id(shelf()))));
    SyncTask folder = *makeSyncTask(SyncTaskKind::Delete, pathWide(shelf() / "old folder"), true);
    ASSERT_TRUE(folder.setCloudId(folderId));
    ASSERT_TRUE(folder.setParentFolderId(wideToUtf8(id(shelf()))));
    server_.clearRequests();
    queue_->enqueue(file);
    queue_->enqueue(folder);
    queue_->enqueue(*makeSyncTask(SyncTaskKind::Delete, pathWide(shelf() / "reloaded.txt"), false));
    const auto mark = LogCapture::size();
    drainQueue();
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["path"], "/note/cloudBook/saveFile");
    EXPECT_EQ(requests[1]["path"], "/note/cloudBook/saveFold");
    for (const auto& r : requests) EXPECT_EQ(r["params"]["status"], "1");
    for (const auto& r : server_.records()) {
        if (r["cloudId"] == fileId || r["cloudId"] == folderId) {
            EXPECT_EQ(r["status"], 1);
        }
    }
    EXPECT_NE(LogCapture::since(mark).find("删除任务没有云端id，已丢弃: " + (shelf() / "reloaded.txt").string()),
              std::string::npos);
}

TEST_F(EngineTest, CopyCompletionWaitsForAStableWriteTimeAndDropsVanishedFiles) {
    const fs::path growing = shelf() / "growing.txt";
    const fs::path vanishing = shelf() / "vanishing.txt";
    writeFile(growing, "1");
    writeFile(vanishing, "v");
    engine_->onItemAdded(pathWide(growing));
    engine_->onItemAdded(pathWide(vanishing));
    engine_->copyCompletionPass();  // first sight of both
    fs::remove(vanishing);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    writeFile(growing, "12");  // still being written
    engine_->copyCompletionPass();
    EXPECT_EQ(engine_->pendingCopies(), std::vector<std::wstring>{pathWide(growing)});
    EXPECT_TRUE(queue_->pendingTasks().empty());
    const auto mark = LogCapture::size();
    engine_->copyCompletionPass();
    EXPECT_TRUE(engine_->pendingCopies().empty());
    EXPECT_NE(LogCapture::since(mark).find("文件拷贝完成: " + growing.string()), std::string::npos);
    ASSERT_EQ(queue_->pendingTasks().size(), 1u);
    EXPECT_EQ(queue_->pendingTasks()[0].pathText(), pathWide(growing));
}

TEST_F(EngineTest, PeriodicRefreshRunsWhenIdleAndDueAndWalksDepthFirst) {
    fs::create_directories(shelf() / "A" / "B");
    activity_.reset();
    engine_->setLastRefreshTime(currentTimeMillis());
    engine_->periodicRefreshCheck();
    EXPECT_TRUE(services_->calls().empty()) << "not due yet";
    engine_->setLastRefreshTime(currentTimeMillis() - 1000);
    {
        SyncActivity::HydrationScope hydrating(activity_);
        engine_->periodicRefreshCheck();
        EXPECT_TRUE(services_->calls().empty()) << "a hydration is running";
    }
    activity_.reset();
    engine_->periodicRefreshCheck();
    const auto calls = services_->calls();
    auto at = [&](const fs::path& p, const wchar_t* verb) {
        return std::find(calls.begin(), calls.end(), verb + pathWide(p)) - calls.begin();
    };
    ASSERT_TRUE(contains(calls, L"update " + pathWide(root_)));
    EXPECT_LT(at(root_, L"update "), at(shelf() / "A" / "B", L"populate "));
    EXPECT_LT(at(shelf() / "A" / "B", L"populate "), at(shelf() / "A", L"populate "));
    EXPECT_LT(at(shelf() / "A", L"populate "), at(shelf(), L"populate "));
    EXPECT_EQ(id(root_), L"0");
    EXPECT_EQ(activity_.busyFlags() & RefreshPending, RefreshPending);
    // The next one waits until a listing has cleared RefreshPending.
    engine_->setLastRefreshTime(currentTimeMillis() - 1000);
    engine_->periodicRefreshCheck();
    EXPECT_EQ(services_->calls().size(), calls.size());
    activity_.reset();
}

TEST_F(EngineTest, WatchAndWaitUploadsWhatIsCopiedInAndStopsCleanly) {
    std::exception_ptr failure;
    std::thread loop([&] {
        try {
            engine_->runWatchAndWait();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A file written in place, and a folder with content moved in whole, as the filter reports
    // them: the folder's content follows the folder.
    writeFile(library() / "report.docx", "docx bytes");
    services_->report(FILE_ACTION_ADDED, library() / "report.docx");
    services_->report(FileClosedAfterWriting, library() / "report.docx");
    writeFile(box_.root() / "staging" / "album" / "cover.png", "png bytes");
    fs::rename(box_.root() / "staging" / "album", library() / "album");
    services_->report(FILE_ACTION_RENAMED_NEW_NAME, library() / "album");
    services_->report(FILE_ACTION_ADDED, library() / "album" / "cover.png");
    writeFile(root_ / "stray.txt", "stray");
    services_->report(FILE_ACTION_ADDED, root_ / "stray.txt");
    nlohmann::json report, cover;
    for (int i = 0; i < 200 && !(report.is_object() && cover.is_object()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        report = recordNamed("report.docx");
        cover = recordNamed("cover.png");
    }
    stop_.store(true);
    loop.join();
    ASSERT_FALSE(failure);
    ASSERT_TRUE(report.is_object());
    ASSERT_TRUE(cover.is_object());
    EXPECT_EQ(cover["parentFolderId"], recordNamed("album")["cloudId"]);
    EXPECT_EQ(server_.object(cover["fileUrl"]), "png bytes");
    EXPECT_FALSE(fs::exists(root_ / "stray.txt"));
    EXPECT_FALSE(queue_->isRunning());
}

}  // namespace
}  // namespace skyfold::testing
