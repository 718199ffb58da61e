// The engine while skyfold-cloud is stopped, slow or failing: nothing is dropped, nothing is
// refused for want of an answer, and everything reaches the cloud once it answers again.
#include <algorithm>
#include <fstream>
#include <thread>

#include "cloud/hashing.h"
#include "sync/tests/engine_fixture.h"
#include "tests/support/programs.h"

namespace skyfold::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::LogCapture;

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return testsupport::eventually(condition, limit);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
    return n;
}

class OfflineTest : public EngineTest {
protected:
    std::size_t requestsTo(const std::string& path) {
        std::size_t n = 0;
        for (const auto& r : server_.requests())
            if (r["path"] == path) ++n;
        return n;
    }
    void clearQueue() {
        std::filesystem::remove(queue_->taskFilePath());
        queue_->loadTaskFile();
    }
    void comesBackWithinSeconds(bool heldTask);
    std::size_t notificationsOf(const std::wstring& text) {
        const auto shown = services_->notifications();
        return static_cast<std::size_t>(std::count(shown.begin(), shown.end(), text));
    }
};

TEST_F(OfflineTest, FileCopiedWhileTheServiceIsDownStaysAndIsUploadedWhenItAnswers) {
    server_.stop();
    const fs::path file = shelf() / "offline.txt";
    writeFile(file, "written offline");
    engine_->checkAndQueueUpload(pathWide(file));
    // Asked again a few times while the service is still away.
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(timings_.longestServicePause);
        engine_->recheckStorageWaiters();
    }
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(trash_ / "files" / "offline.txt"));
    EXPECT_EQ(engine_->filesWaitingForStorage(), std::vector<std::wstring>{pathWide(file)});
    EXPECT_TRUE(queue_->pendingTasks().empty());
    EXPECT_EQ(notificationsOf(L"获取剩余空间失败，无法上传文件"), 1u) << "the user is told once per outage";

    server_.start();
    ASSERT_TRUE(waitFor([&] {
        engine_->recheckStorageWaiters();
        return !queue_->pendingTasks().empty();
    }));
    EXPECT_TRUE(engine_->filesWaitingForStorage().empty());
    drainQueue();
    const json r = recordNamed("offline.txt");
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["fileMd5"], md5Hex("written offline"));
    EXPECT_EQ(id(file), utf8ToWide(r["cloudId"].get<std::string>()));
}

TEST_F(OfflineTest, AnOutageHoldsTheQueueWithoutUsingUpAttemptsAndWorkResumesInOrder) {
    // A shortened outage: long enough for many more than five tries at the test's pauses.
    constexpr int Files = 12;
    std::vector<fs::path> files;
    for (int i = 0; i < Files; ++i) {
        files.push_back((i % 2 ? shelf() : library()) / ("f" + std::to_string(i) + ".txt"));
        writeFile(files.back(), "content " + std::to_string(i));
        engine_->checkAndQueueUpload(pathWide(files.back()));
    }
    ASSERT_EQ(queue_->pendingTasks().size(), static_cast<std::size_t>(Files));
    // After the first three, every upload address takes a while, so the service stops with
    // most of the queue still waiting, however fast the machine.
    json delays = json::array();
    for (int i = 0; i < Files; ++i) delays.push_back({{"delay_ms", i < 3 ? 0 : 500}});
    server_.setFaults("/common/common/getUploadUrl", delays);
    queue_->start(engine_->processors());
    ASSERT_TRUE(waitFor([&] { return !id(files[2]).empty(); }));
    server_.stop();
    const auto mark = LogCapture::size();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    for (const SyncTask& t : queue_->pendingTasks()) EXPECT_EQ(t.retryCount, 0) << wideToUtf8(t.pathText());
    // The task file keeps them all, in order: the files still waiting are the last ones.
    const auto held = TaskQueue(queue_->taskFilePath()).pendingTasks();
    ASSERT_FALSE(held.empty());
    ASSERT_LT(held.size(), static_cast<std::size_t>(Files));
    for (std::size_t i = 0; i < held.size(); ++i)
        EXPECT_EQ(held[i].pathText(), pathWide(files[Files - held.size() + i]));
    const std::string outage = LogCapture::since(mark);
    EXPECT_EQ(outage.find("已放弃"), std::string::npos) << outage;
    // One line per try, never the same transport error five times in a row (the try that was
    // under way when the service stopped began before the mark).
    EXPECT_LE(occurrences(outage, "HTTP Error"), occurrences(outage, "Processing add task") + 1);

    server_.start();
    ASSERT_TRUE(waitFor([&] { return queue_->isIdle(); }));
    queue_->stop();
    for (int i = 0; i < Files; ++i) {
        SCOPED_TRACE(files[i].string());
        const std::string name = files[i].filename().string();
        EXPECT_EQ(liveRecordsNamed(name), 1u);
        const json r = recordNamed(name);
        ASSERT_TRUE(r.is_object());
        EXPECT_EQ(r["fileMd5"], md5Hex("content " + std::to_string(i)));
        EXPECT_EQ(id(files[i]), utf8ToWide(r["cloudId"].get<std::string>()));
    }
    EXPECT_EQ(std::filesystem::file_size(queue_->taskFilePath()), 0u);
}

// Pauses far longer than the time the service is away: only noticing that it is back lets the
// waiting work go on before its pause ends. The file is a held upload task (`heldTask`) or one that
// waits for the storage figure (false); nothing else asks the service meanwhile.
void OfflineTest::comesBackWithinSeconds(bool heldTask) {
    SyncTimings slow = timings_;
    slow.firstServicePause = slow.longestServicePause = std::chrono::seconds(40);
    engine_ = std::make_unique<SyncEngine>(*services_, *queue_, root_, trash_, stop_, activity_, slow);
    queue_->setServicePauses(slow.firstServicePause, slow.longestServicePause);
    server_.stop();
    const fs::path file = shelf() / "back.txt";
    writeFile(file, "waiting for the service");
    if (heldTask) {
        queue_->enqueue(*makeSyncTask(SyncTaskKind::Add, pathWide(file), false));
        queue_->start(engine_->processors());
        ASSERT_TRUE(waitFor([&] { return queue_->isPausedForService(); }));
    } else {
        engine_->checkAndQueueUpload(pathWide(file));
        ASSERT_EQ(engine_->filesWaitingForStorage(), std::vector<std::wstring>{pathWide(file)});
        queue_->start(engine_->processors());
    }
    std::thread completion([&] { engine_->runCopyCompletion(); });
    std::this_thread::sleep_for(std::chrono::seconds(3));  // refused at least once meanwhile
    server_.start();
    const bool saved = waitFor([&] { return recordNamed("back.txt").is_object(); }, std::chrono::seconds(20));
    stop_ = true;
    completion.join();
    queue_->stop();
    EXPECT_TRUE(saved) << "the work waited for the end of its pause" << LogCapture::all();
}

TEST_F(OfflineTest, AHeldTaskGoesOnWithinSecondsOfTheServiceComingBack) { comesBackWithinSeconds(true); }

TEST_F(OfflineTest, AFileWaitingForTheStorageFigureGoesOnWithinSecondsOfTheServiceComingBack) {
    comesBackWithinSeconds(false);
}

TEST_F(OfflineTest, EachFailureIsJudgedAsHealingOrRefusing) {
    // Replies the service gives to the save that creates the file. No answer, or something
    // that is not the service's envelope, heals by waiting; any envelope of the service other
    // than success refuses, whatever its code. Object-store replies go to the upload.
    const std::string save = "/note/cloudBook/saveFile";
    struct Case {
        const char* what;
        std::string path;
        json reply;
        bool heals;
    };
    const Case cases[] = {
        {"service error 500", save, {{"code", 500}}, false},
        {"a seen nonce refused as 500", save, {{"code", 500}, {"msg", "nonce 0123 reused"}}, false},
        {"service busy 503 in the envelope", save, {{"code", 503}}, false},
        {"reply cut short", save, {{"truncate_at", 5}}, true},
        {"HTTP 503 page", save, {{"http_status", 503}, {"body", "<html>bad gateway</html>"}}, true},
        {"unreadable reply", save, {{"http_status", 200}, {"body", "{not json"}}, true},
        {"object store 503", "/object/", {{"http_status", 503}, {"body", "busy"}}, true},
        {"bad request 400", save, {{"code", 400}}, false},
        {"not found 404", save, {{"code", 404}}, false},
        {"object store refuses 403", "/object/", {{"http_status", 403}, {"body", "denied"}}, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = shelf() / ("judged" + std::to_string(n++) + ".txt");
        writeFile(file, c.what);
        SyncTask first = *makeSyncTask(SyncTaskKind::Add, L"/elsewhere/first.txt", false);
        SyncTask task = *makeSyncTask(SyncTaskKind::Add, pathWide(file), false);
        queue_->enqueue(first);
        server_.setFaults(c.path, json::array({c.reply, c.reply, c.reply, c.reply, c.reply}));
        engine_->processAddTask(*queue_, task);
        const auto pending = queue_->pendingTasks();
        ASSERT_EQ(pending.size(), 2u);
        // Held: uncounted, and the queue pauses. Refused: counted.
        const auto retried = std::find_if(pending.begin(), pending.end(),
                                          [&](const SyncTask& t) { return t.pathText() == task.pathText(); });
        ASSERT_NE(retried, pending.end());
        EXPECT_EQ(retried->retryCount, c.heals ? 0 : 1);
        EXPECT_TRUE(id(file).empty());
        server_.clearFaults();
        clearQueue();
    }
}

TEST_F(OfflineTest, RefusedTaskIsAttemptedFiveTimesThenGivenUpWithOneErrorAndOneNotification) {
    struct Case {
        const char* name;
        const char* faultPath;
        json reply;
    };
    const Case cases[] = {
        {"refused.txt", "/note/cloudBook/saveFile", {{"code", 400}}},
        {"odd-url.txt", "/common/common/getUploadUrl", {{"code", 200}, {"data", {{"url", 5}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = shelf() / c.name;
        writeFile(file, c.name);
        server_.setFaults(c.faultPath, json::array({c.reply, c.reply, c.reply, c.reply, c.reply, c.reply}));
        server_.clearRequests();
        const auto mark = LogCapture::size();
        queue_->enqueue(*makeSyncTask(SyncTaskKind::Add, pathWide(file), false));
        drainQueue();
        server_.clearFaults();
        EXPECT_EQ(requestsTo(c.faultPath), 5u);
        const std::string log = LogCapture::since(mark);
        EXPECT_EQ(occurrences(log, "[ERR] 任务失败 5 次，已放弃: " + file.string()), 1u) << log;
        EXPECT_EQ(notificationsOf(L"无法同步到云端: " + pathWide(file)), 1u);
        EXPECT_TRUE(fs::exists(file));
        EXPECT_TRUE(id(file).empty());
        EXPECT_FALSE(recordNamed(c.name).is_object());
        // Given up, not dropped: it waits in the queue (and the task file) for a later try.
        const auto waiting = queue_->snapshot(4);
        ASSERT_EQ(waiting.count, 1u);
        EXPECT_TRUE(waiting.first[0].givenUp);
        EXPECT_EQ(queue_->pendingTasks().size(), 1u);
        clearQueue();
    }
}

TEST_F(OfflineTest, ASaveWhoseReplyTimedOutIsAdoptedNotMadeTwice) {
    // A client that gives up on a silent reply after one second; the service carries the save
    // out after three. The save is not sent again by the call; the task's next try finds the
    // item in the listing (a file by its object name) and takes it.
    CloudApiSettings settings = apiSettings();
    settings.limits.stallSeconds = 1;
    CloudApi impatient(settings);
    XattrPlaceholderServices services(impatient);
    SyncEngine engine(services, *queue_, root_, trash_, stop_, activity_, timings_);
    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "folder" : "file");
        const fs::path item = library() / (folder ? "slow folder" : "slow.pdf");
        if (folder) {
            fs::create_directories(item);
        } else {
            writeFile(item, "%PDF slow");
        }
        services.ConvertToPlaceholder(pathWide(item), L"");
        const char* save = folder ? "/note/cloudBook/saveFold" : "/note/cloudBook/saveFile";
        const json held = {{"delay_ms", 3000}};
        server_.setFaults(save, json::array({held, held, held, held, held}));
        SyncTask task = *makeSyncTask(SyncTaskKind::Add, pathWide(item), folder);
        engine.processAddTask(*queue_, task);
        ASSERT_EQ(queue_->pendingTasks().size(), 1u) << "held for the service";
        EXPECT_TRUE(id(item).empty());
        ASSERT_TRUE(waitFor([&] { return liveRecordsNamed(item.filename().string()) == 1; }));
        SyncTask again = queue_->pendingTasks().front();
        clearQueue();
        engine.processAddTask(*queue_, again);
        EXPECT_TRUE(queue_->pendingTasks().empty());
        EXPECT_EQ(liveRecordsNamed(item.filename().string()), 1u);
        const json r = recordNamed(item.filename().string());
        EXPECT_EQ(id(item), utf8ToWide(r["cloudId"].get<std::string>()));
    }
}

TEST_F(OfflineTest, DeleteMadeOfflineSurvivesARestartAndReachesTheCloud) {
    const std::string shelfId = wideToUtf8(id(shelf()));
    const std::string fileId = server_.createFile(shelfId, "gone.txt", "gone")["cloudId"];
    SyncTask remove = *makeSyncTask(SyncTaskKind::Delete, pathWide(shelf() / "gone.txt"), false);
    ASSERT_TRUE(remove.setCloudId(fileId));
    ASSERT_TRUE(remove.setParentFolderId(shelfId));
    server_.stop();
    queue_->enqueue(remove);
    queue_->start(engine_->processors());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    queue_->stop();
    ASSERT_EQ(queue_->pendingTasks().size(), 1u);

    // The next run reads the same task file, with the service still down at first.
    queue_.reset();
    queue_ = std::make_unique<TaskQueue>(box_.root() / "TaskQueueData.dat");
    queue_->setServicePauses(timings_.firstServicePause, timings_.longestServicePause);
    const auto reloaded = queue_->pendingTasks();
    ASSERT_EQ(reloaded.size(), 1u);
    EXPECT_EQ(reloaded[0].cloudIdText(), fileId);
    EXPECT_EQ(reloaded[0].parentFolderIdText(), shelfId);
    engine_ = std::make_unique<SyncEngine>(*services_, *queue_, root_, trash_, stop_, activity_, timings_);
    queue_->start(engine_->processors());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    server_.start();
    ASSERT_TRUE(waitFor([&] { return queue_->isIdle(); }));
    queue_->stop();
    for (const auto& r : server_.records()) {
        if (r["cloudId"] == fileId) {
            EXPECT_EQ(r["status"], 1);
        }
    }
}

TEST_F(OfflineTest, RenameTasksPushTheCurrentNameOrSaveTheItemAnew) {
    const std::string shelfId = wideToUtf8(id(shelf()));
    struct Case {
        const char* what;
        json faults;  // replies to the rename's saveFile
        bool renamed;
        bool heldForService;
    };
    const Case cases[] = {
        {"service answers", json::array(), true, false},
        // A busy page of a proxy in front of the service: no answer of the service's.
        {"service unreachable", json(std::vector<json>(5, {{"http_status", 503}, {"body", "busy"}})), false, true},
        {"cloud refuses", json::array({{{"code", 404}}, {{"code", 404}}, {{"code", 404}}, {{"code", 404}}, {{"code", 404}}}),
         false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string oldName = "before" + std::to_string(n) + ".txt";
        const std::string newName = "after" + std::to_string(n++) + ".txt";
        const std::string fileId = server_.createFile(shelfId, oldName, c.what)["cloudId"];
        writeFile(shelf() / newName, c.what);
        services_->ConvertToPlaceholder(pathWide(shelf() / newName), utf8ToWide(fileId));
        server_.setFaults("/note/cloudBook/saveFile", c.faults);
        SyncTask task = *makeSyncTask(SyncTaskKind::Rename, pathWide(shelf() / newName), false);
        const int attempts = c.renamed || c.heldForService ? 1 : 5;
        for (int attempt = 0; attempt < attempts; ++attempt) {
            clearQueue();
            engine_->processRenameTask(*queue_, task);
        }
        server_.clearFaults();
        json record;
        for (const auto& r : server_.records())
            if (r["cloudId"] == fileId) record = r;
        EXPECT_EQ(record["name"], c.renamed ? newName : oldName);
        const auto pending = queue_->pendingTasks();
        if (c.renamed) {
            EXPECT_TRUE(pending.empty());
        } else if (c.heldForService) {
            ASSERT_EQ(pending.size(), 1u);
            EXPECT_EQ(pending[0].kind, static_cast<std::uint8_t>(SyncTaskKind::Rename));
            EXPECT_EQ(pending[0].retryCount, 0);
        } else {
            // Given up as a rename: the item is saved under its new name as a new one.
            ASSERT_EQ(pending.size(), 1u);
            EXPECT_EQ(pending[0].kind, static_cast<std::uint8_t>(SyncTaskKind::Add));
            EXPECT_EQ(pending[0].pathText(), pathWide(shelf() / newName));
            EXPECT_TRUE(id(shelf() / newName).empty());
            drainQueue();
            EXPECT_TRUE(recordNamed(newName).is_object());
        }
        clearQueue();
    }
}

TEST_F(OfflineTest, StartUpQueuesItemsWhoseTaskNeverReachedTheTaskFile) {
    // Left by a run that ended right after the copies: one file converted but never queued,
    // one never even converted, a folder converted but never queued, and one whose task is
    // in the file.
    writeFile(shelf() / "converted.txt", "c");
    services_->ConvertToPlaceholder(pathWide(shelf() / "converted.txt"), L"");
    // The run may have saved a converted file before it ended: the cloud holds its bytes.
    server_.createFile(wideToUtf8(id(shelf())), "converted.txt", "c");
    writeFile(shelf() / "plain.txt", "p");
    fs::create_directories(library() / "new folder");
    services_->ConvertToPlaceholder(pathWide(library() / "new folder"), L"");
    writeFile(library() / "queued.txt", "q");
    services_->ConvertToPlaceholder(pathWide(library() / "queued.txt"), L"");
    queue_->enqueue(*makeSyncTask(SyncTaskKind::Add, pathWide(library() / "queued.txt"), false));
    // Saved items are left alone.
    const std::string savedId = server_.createFile(wideToUtf8(id(shelf())), "saved.txt", "s")["cloudId"];
    writeFile(shelf() / "saved.txt", "s");
    services_->ConvertToPlaceholder(pathWide(shelf() / "saved.txt"), utf8ToWide(savedId));

    engine_->queueUnsavedItems();
    auto copies = engine_->pendingCopies();
    std::sort(copies.begin(), copies.end());
    EXPECT_EQ(copies, (std::vector<std::wstring>{pathWide(shelf() / "converted.txt"), pathWide(shelf() / "plain.txt")}));
    const auto pending = queue_->pendingTasks();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[1].pathText(), pathWide(library() / "new folder"));
    EXPECT_TRUE(pending[1].isDirectory);

    // The normal way from there: eligibility, then upload.
    engine_->copyCompletionPass();
    engine_->copyCompletionPass();
    drainQueue();
    for (const char* name : {"converted.txt", "plain.txt", "new folder", "queued.txt"})
        EXPECT_EQ(liveRecordsNamed(name), 1u) << name;
    EXPECT_EQ(wideToUtf8(id(shelf() / "converted.txt")), recordNamed("converted.txt").value("cloudId", ""));
}

}  // namespace
}  // namespace skyfold::testing
