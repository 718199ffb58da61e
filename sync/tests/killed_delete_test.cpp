// A client killed after a program's delete went through locally but before the delete's task
// reached the task file: the next start still sends the delete to the cloud. A delete that
// was asked for but never carried out, and an item moved away after such a question, are not
// deleted in the cloud.
#include <sys/stat.h>

#include <atomic>
#include <map>

#include <gtest/gtest.h>

#include "filter/cloud_files.h"
#include "platform/text.h"
#include "provider/tests/provider_fixture.h"
#include "sync/tests/killed_run.h"

namespace skyfold::synctest {
namespace {

namespace fs = std::filesystem;
using providertest::eventually;
using providertest::run;

// Passes everything on to the queue except the Delete tasks: the run ends before the
// completion's task is saved.
class KilledBeforeDeleteSaved : public ForwardingSink {
public:
    using ForwardingSink::ForwardingSink;
    void enqueue(const SyncTask& task) override {
        if (task.kind == static_cast<std::uint8_t>(SyncTaskKind::Delete)) {
            ++lost;
            return;
        }
        queue_.enqueue(task);
    }
    std::atomic<int> lost{0};
};

TEST(KilledDeleteTest, ALocalDeleteReachesTheCloudAfterTheRunEndedBeforeItsTaskWasSaved) {
    const std::string fuse = providertest::fuseUnavailableReason();
    if (!fuse.empty()) GTEST_SKIP() << fuse;
    providertest::ProviderHarness h;
    if (!h.serverStarted()) GTEST_SKIP() << h.skipReason();
    KilledBeforeDeleteSaved sink(h.tasks());
    h.useTaskSink(sink);

    enum class Step { Removed, OnlyAsked, MovedAfterAsking };
    struct Case {
        const char* name;
        Step step;
        bool deletedInCloud;
    };
    const Case cases[] = {
        {"removed.txt", Step::Removed, true},
        {"only-asked.txt", Step::OnlyAsked, false},
        {"moved-after-asking.txt", Step::MovedAfterAsking, false},
    };
    const std::string shelfId = h.topFolderId("我的书架");
    std::map<std::string, std::string> ids;
    for (const Case& c : cases)
        ids[c.name] = h.server().createFile(shelfId, c.name, std::string("bytes of ") + c.name).at("cloudId");
    ASSERT_EQ(h.connect(), 0);
    const fs::path shelf = h.root() / "我的书架";
    ASSERT_TRUE(eventually([&] { return run({"ls", shelf.string()}).out.find("only-asked.txt") != std::string::npos; }));

    for (const Case& c : cases) {
        const fs::path file = shelf / c.name;
        if (c.step == Step::Removed) {
            ASSERT_EQ(run({"rm", file.string()}).exitCode, 0);
            continue;
        }
        // The filter asked and the provider noted the delete; the item then stayed where it
        // was (the run ended before the filter removed it, or the removal failed).
        std::optional<SyncTask> task = makeSyncTask(SyncTaskKind::Delete, pathWide(file), false);
        ASSERT_TRUE(task && task->setCloudId(ids[c.name]) && task->setParentFolderId(shelfId));
        struct stat st {};
        ASSERT_EQ(statSyncRootItem(file, &st), 0);
        ASSERT_TRUE(h.tasks().noteDeleteIntent(*task, st.st_ino));
        if (c.step == Step::MovedAfterAsking) {
            ASSERT_EQ(run({"mv", file.string(), (shelf / "moved-later.txt").string()}).exitCode, 0);
        }
    }
    ASSERT_TRUE(eventually([&] { return sink.lost.load() == 1; }));
    h.disconnect();  // the run ends

    // The next run: its queue reads the task file and its side files, its engine is new.
    NextStart next(h);
    // An engine made while the sync root is not connected cannot tell a delete that happened:
    // it keeps both intents and queues no delete.
    next.engineWhileUnconnected();
    for (const SyncTask& task : next.queue().pendingTasks())
        EXPECT_NE(task.kind, static_cast<std::uint8_t>(SyncTaskKind::Delete)) << wideToUtf8(task.pathText());
    EXPECT_EQ(next.queue().deleteIntents().size(), 2u);
    next.run();

    for (const Case& c : cases) {
        const nlohmann::json record = h.record(ids[c.name]);
        ASSERT_TRUE(record.is_object()) << c.name;
        EXPECT_EQ(record.value("status", 0) != 0, c.deletedInCloud) << c.name << ": " << record.dump();
    }
    EXPECT_TRUE(fs::exists(shelf / "only-asked.txt"));
    EXPECT_TRUE(next.queue().deleteIntents().empty());
}

}  // namespace
}  // namespace skyfold::synctest
