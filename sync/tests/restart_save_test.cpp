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

}  // namespace
}  // namespace skyfold::testing
