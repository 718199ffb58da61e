// An upload task left in the task file by a client that ended (was killed) after its save
// reached the service but before the file took the new identity: the next run adopts the
// saved item instead of saving the file a second time.
#include <fstream>
#include <thread>

#include "cloud/hashing.h"
#include "sync/tests/engine_fixture.h"

namespace skyfold::testing {
namespace {

namespace fs = std::filesystem;

TEST_F(EngineTest, AnUploadLeftByAnEndedRunIsNotSavedTwice) {
    const fs::path file = shelf() / "saved-before-the-kill.txt";
    const std::string content = "saved by the run that was killed";
    { std::ofstream(file, std::ios::binary) << content; }
    engine_->checkAndQueueUpload(pathWide(file));
    ASSERT_EQ(queue_->pendingTasks().size(), 1u);
    // The ended run's save: the service has the item, the file has no identity yet.
    const nlohmann::json saved = server_.createFile(wideToUtf8(id(shelf())), file.filename().string(), content);
    ASSERT_EQ(recordNamed(file.filename().string())["fileMd5"], md5Hex(content));

    // The next run: its queue reads the task file, its engine is new.
    queue_.reset();
    queue_ = std::make_unique<TaskQueue>(box_.root() / "TaskQueueData.dat");
    ASSERT_EQ(queue_->pendingTasks().size(), 1u);
    queue_->setServicePauses(timings_.firstServicePause, timings_.longestServicePause);
    engine_ = std::make_unique<SyncEngine>(*services_, *queue_, root_, trash_, stop_, activity_, timings_);
    drainQueue();

    std::size_t live = 0;
    for (const auto& r : server_.records())
        if (r.value("name", "") == file.filename().string() && r.value("status", 1) == 0) ++live;
    EXPECT_EQ(live, 1u) << "the file was saved a second time";
    EXPECT_EQ(id(file), utf8ToWide(saved["cloudId"].get<std::string>()));
}

// The upload left by an ended run asks the listing first; a service that does not answer then
// holds the task without using up its attempts, and the file is saved once it answers.
TEST_F(EngineTest, AnUploadLeftByAnEndedRunWaitsForAServiceThatDoesNotAnswer) {
    struct Case {
        const char* name;
        bool stopped;               // skyfold-cloud not running at all
        nlohmann::json listFaults;  // else: what it does with the listing's attempts
    };
    // libcurl sends a request again at once when a kept connection closes without a reply:
    // enough closes for every attempt of a call, twice.
    const nlohmann::json drops(std::vector<nlohmann::json>(10, {{"drop", true}}));
    const Case cases[] = {
        {"service stopped", true, nullptr},
        {"connection closed without a reply", false, drops},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = shelf() / ("waiting" + std::to_string(n++) + ".txt");
        const std::string content = std::string("left by the ended run: ") + c.name;
        { std::ofstream(file, std::ios::binary) << content; }
        engine_->checkAndQueueUpload(pathWide(file));
        ASSERT_EQ(queue_->pendingTasks().size(), 1u);

        // The next run, whose first task is an upload of uncertain outcome.
        queue_.reset();
        queue_ = std::make_unique<TaskQueue>(box_.root() / "TaskQueueData.dat");
        queue_->setServicePauses(timings_.firstServicePause, timings_.longestServicePause);
        engine_ = std::make_unique<SyncEngine>(*services_, *queue_, root_, trash_, stop_, activity_, timings_);
        if (c.stopped) server_.stop();
        if (!c.listFaults.is_null()) server_.setFaults("/note/cloudBook/getFileList", c.listFaults);
        // More tries than a refused task gets: none of them counts.
        for (unsigned attempt = 0; attempt <= TaskQueue::MaxAttempts; ++attempt) {
            const std::vector<SyncTask> pending = queue_->pendingTasks();
            ASSERT_EQ(pending.size(), 1u) << "attempt " << attempt;
            EXPECT_EQ(pending[0].retryCount, 0) << "attempt " << attempt;
            SyncTask task = pending[0];
            std::filesystem::remove(queue_->taskFilePath());
            queue_->loadTaskFile();
            engine_->processAddTask(*queue_, task);
            if (!c.listFaults.is_null()) {
                server_.clearFaults();
                server_.setFaults("/note/cloudBook/getFileList", c.listFaults);
            }
        }
        const std::vector<SyncTask> held = queue_->pendingTasks();
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held[0].retryCount, 0);
        EXPECT_TRUE(services_->notifications().empty());

        if (c.stopped) server_.start();
        server_.clearFaults();
        drainQueue();
        EXPECT_EQ(liveRecordsNamed(file.filename().string()), 1u);
        const nlohmann::json saved = recordNamed(file.filename().string());
        ASSERT_TRUE(saved.is_object());
        EXPECT_EQ(saved["fileMd5"], md5Hex(content));
        EXPECT_EQ(id(file), utf8ToWide(saved["cloudId"].get<std::string>()));
    }
}

}  // namespace
}  // namespace skyfold::testing
