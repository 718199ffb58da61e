// The engine with several task workers against skyfold-cloud: unrelated uploads run at once on
// connections kept open, a folder is saved before what it holds, and an outage in the middle
// holds every task under way without counting or losing one.
#include <fstream>
#include <set>
#include <thread>

#include "cloud/hashing.h"
#include "sync/tests/engine_fixture.h"
#include "tests/support/programs.h"

namespace skyfold::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::LogCapture;

constexpr unsigned Workers = 4;

class ParallelTest : public EngineTest {
protected:
    // Starts the workers and samples how many tasks are in hand until the queue is idle.
    std::size_t runUntilIdle() {
        queue_->start(engine_->processors(), Workers);
        std::size_t most = 0;
        testsupport::eventually(
            [&] {
                most = std::max(most, queue_->tasksInHand());
                return queue_->isIdle();
            },
            std::chrono::seconds(60));
        queue_->stop();
        return most;
    }
};

TEST_F(ParallelTest, UnrelatedUploadsRunAtOnceOnConnectionsKeptOpen) {
    constexpr int Files = 24;
    std::vector<fs::path> files;
    for (int i = 0; i < Files; ++i) {
        files.push_back((i % 2 ? shelf() : library()) / ("p" + std::to_string(i) + ".txt"));
        writeFile(files.back(), "parallel " + std::to_string(i) + std::string(i * 300, 'x'));
        engine_->checkAndQueueUpload(pathWide(files.back()));
    }
    // Each upload address takes a while: one worker alone would have only one in hand.
    server_.setFaults("/common/common/getUploadUrl", json::array({{{"delay_ms", 200}}, {{"delay_ms", 200}},
                                                                  {{"delay_ms", 200}}, {{"delay_ms", 200}},
                                                                  {{"delay_ms", 200}}, {{"delay_ms", 200}},
                                                                  {{"delay_ms", 200}}, {{"delay_ms", 200}}}));
    server_.clearRequests();
    const auto mark = LogCapture::size();
    EXPECT_EQ(runUntilIdle(), Workers);
    for (int i = 0; i < Files; ++i) {
        SCOPED_TRACE(files[i].string());
        EXPECT_EQ(liveRecordsNamed(files[i].filename().string()), 1u);
        const json r = recordNamed(files[i].filename().string());
        ASSERT_TRUE(r.is_object());
        EXPECT_EQ(r["fileMd5"], md5Hex("parallel " + std::to_string(i) + std::string(i * 300, 'x')));
        EXPECT_EQ(server_.object(r["fileUrl"].get<std::string>()),
                  "parallel " + std::to_string(i) + std::string(i * 300, 'x'));
        EXPECT_EQ(id(files[i]), utf8ToWide(r["cloudId"].get<std::string>()));
    }
    EXPECT_EQ(LogCapture::since(mark).find("[ERR]"), std::string::npos) << LogCapture::since(mark);
    // Three requests a file (upload address, object, save) on a few connections: each worker
    // keeps its own open, and uploads go out on them too.
    const json seen = server_.connections();
    EXPECT_GE(seen["requests"].get<int>(), 3 * Files);
    EXPECT_LE(seen["connections"].get<int>(), static_cast<int>(2 * Workers)) << seen.dump();
}

TEST_F(ParallelTest, AFolderIsSavedBeforeWhatItHoldsAndEachItemOnce) {
    // Folders and their files queued in the order a copy of a tree produces.
    const fs::path top = library() / "tree";
    std::vector<std::pair<fs::path, bool>> items = {{top, true}};
    for (const char* sub : {"a", "b"}) {
        items.push_back({top / sub, true});
        for (int i = 0; i < 5; ++i) items.push_back({top / sub / (std::string(sub) + std::to_string(i) + ".txt"), false});
    }
    for (int i = 0; i < 4; ++i) items.push_back({library() / ("beside" + std::to_string(i) + ".txt"), false});
    for (const auto& [path, folder] : items) {
        if (folder) {
            fs::create_directories(path);
        } else {
            writeFile(path, path.string());
        }
        services_->ConvertToPlaceholder(pathWide(path), L"");
        queue_->enqueue(*makeSyncTask(SyncTaskKind::Add, pathWide(path), folder));
    }
    const auto mark = LogCapture::size();
    runUntilIdle();
    const std::string log = LogCapture::since(mark);
    // A child that ran before its folder had its id would have been put back for that.
    EXPECT_EQ(log.find("父文件夹尚未上传"), std::string::npos) << log;
    for (const auto& [path, folder] : items) {
        SCOPED_TRACE(path.string());
        const std::string name = path.filename().string();
        ASSERT_EQ(liveRecordsNamed(name), 1u);
        const json r = recordNamed(name);
        EXPECT_EQ(id(path), utf8ToWide(r["cloudId"].get<std::string>()));
        EXPECT_EQ(utf8ToWide(r["parentFolderId"].get<std::string>()), id(path.parent_path()));
    }
}

TEST_F(ParallelTest, AnOutageHoldsEveryTaskUnderWayUncountedAndLosesNone) {
    constexpr int Files = 16;
    std::vector<fs::path> files;
    for (int i = 0; i < Files; ++i) {
        files.push_back(shelf() / ("held" + std::to_string(i) + ".txt"));
        writeFile(files.back(), "held " + std::to_string(i));
        engine_->checkAndQueueUpload(pathWide(files.back()));
    }
    // The first few go through; then every upload address takes a while, so the service stops
    // with several tasks under way at once, each of them waiting for its upload address.
    json delays = json::array();
    for (int i = 0; i < Files; ++i) delays.push_back({{"delay_ms", i < 4 ? 0 : 1500}});
    server_.setFaults("/common/common/getUploadUrl", delays);
    queue_->start(engine_->processors(), Workers);
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            for (int i = 0; i < 4; ++i)
                if (id(files[i]).empty()) return false;
            return queue_->tasksInHand() == Workers;
        },
        std::chrono::seconds(30)));
    server_.stop();
    const auto mark = LogCapture::size();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::string outage = LogCapture::since(mark);
    EXPECT_EQ(outage.find("已放弃"), std::string::npos) << outage;
    // Every file not saved yet is in the task file exactly once, none counted against.
    std::set<std::wstring> unsaved;
    for (const fs::path& f : files)
        if (id(f).empty()) unsaved.insert(pathWide(f));
    for (const SyncTask& t : queue_->pendingTasks()) EXPECT_EQ(t.retryCount, 0) << wideToUtf8(t.pathText());
    std::multiset<std::wstring> inFile;
    for (const SyncTask& t : TaskQueue(queue_->taskFilePath()).pendingTasks()) inFile.insert(t.pathText());
    EXPECT_EQ(inFile, std::multiset<std::wstring>(unsaved.begin(), unsaved.end()));
    EXPECT_FALSE(unsaved.empty());

    server_.start();
    ASSERT_TRUE(testsupport::eventually([&] { return queue_->isIdle(); }, std::chrono::seconds(60)));
    queue_->stop();
    for (int i = 0; i < Files; ++i) {
        SCOPED_TRACE(files[i].string());
        EXPECT_EQ(liveRecordsNamed(files[i].filename().string()), 1u);
        EXPECT_FALSE(id(files[i]).empty());
    }
    EXPECT_EQ(fs::file_size(queue_->taskFilePath()), 0u);
}

}  // namespace
}  // namespace skyfold::testing
