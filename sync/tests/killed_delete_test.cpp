// A client killed after a program's delete went through locally but before the delete's task
// reached the task file: the next start still sends the delete to the cloud. A delete that
// was asked for but never carried out, and an item moved away after such a question, are not
// deleted in the cloud.
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <set>
#include <string>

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

// Passes everything on except the Delete tasks of the items given: their runs end before the
// completion's task is saved.
class KilledBeforeTheseDeletesSaved : public ForwardingSink {
public:
    KilledBeforeTheseDeletesSaved(TaskQueue& queue, std::set<std::string> ids) : ForwardingSink(queue), ids_(std::move(ids)) {}
    void enqueue(const SyncTask& task) override {
        if (task.kind == static_cast<std::uint8_t>(SyncTaskKind::Delete) && ids_.count(task.cloudIdText()) != 0) {
            ++lost;
            return;
        }
        queue_.enqueue(task);
    }
    std::atomic<int> lost{0};

private:
    const std::set<std::string> ids_;
};

// An intent belongs to the deleted item, not to its path: another item that comes to the same
// path and is then moved away or deleted in turn leaves the first item's intent alone.
TEST(KilledDeleteTest, AnotherItemAtTheSamePathLeavesTheIntentAlone) {
    const std::string fuse = providertest::fuseUnavailableReason();
    if (!fuse.empty()) GTEST_SKIP() << fuse;
    providertest::ProviderHarness h;
    if (!h.serverStarted()) GTEST_SKIP() << h.skipReason();
    const std::string shelfId = h.topFolderId("我的书架");
    std::map<std::string, std::string> ids;
    for (const char* name : {"first-1.txt", "second-1.txt", "first-2.txt", "second-2.txt"})
        ids[name] = h.server().createFile(shelfId, name, std::string("bytes of ") + name).at("cloudId");
    KilledBeforeTheseDeletesSaved sink(h.tasks(), {ids["first-1.txt"], ids["first-2.txt"]});
    h.useTaskSink(sink);
    ASSERT_EQ(h.connect(), 0);
    const fs::path shelf = h.root() / "我的书架";
    ASSERT_TRUE(eventually([&] { return run({"ls", shelf.string()}).out.find("second-2.txt") != std::string::npos; }));
    auto sh = [](const std::string& script) { return run({"sh", "-c", script}).exitCode; };
    const std::string at = "cd '" + shelf.string() + "' && ";

    // The first item is deleted (the run ends before its task is saved); the second takes its
    // name and moves on.
    ASSERT_EQ(sh(at + "rm first-1.txt && mv second-1.txt first-1.txt && mv first-1.txt second-1-moved.txt"), 0);
    // The same, but the second item is then deleted too (its task is saved).
    ASSERT_EQ(sh(at + "rm first-2.txt && mv second-2.txt first-2.txt && rm first-2.txt"), 0);
    // The first items' intents stay; the second one's delete is queued (its completion comes
    // after the program's rm returned) and its intent gone.
    const std::set<std::string> firstItems{ids["first-1.txt"], ids["first-2.txt"]};
    auto intended = [&] {
        std::set<std::string> items;
        for (const auto& intent : h.tasks().deleteIntents()) items.insert(intent.task.cloudIdText());
        return items;
    };
    ASSERT_TRUE(eventually([&] { return sink.lost.load() == 2 && intended() == firstItems; }))
        << sink.lost.load() << " lost, " << intended().size() << " intents";
    h.disconnect();  // the run ends

    NextStart next(h);
    next.run();
    const struct {
        const char* name;
        bool deletedInCloud;
        const char* cloudName;
    } expected[] = {
        {"first-1.txt", true, "first-1.txt"},
        {"second-1.txt", false, "second-1-moved.txt"},
        {"first-2.txt", true, "first-2.txt"},
        {"second-2.txt", true, "first-2.txt"},
    };
    for (const auto& e : expected) {
        const nlohmann::json record = h.record(ids[e.name]);
        ASSERT_TRUE(record.is_object()) << e.name;
        EXPECT_EQ(record.value("status", 0) != 0, e.deletedInCloud) << e.name << ": " << record.dump();
        EXPECT_EQ(record.value("name", ""), e.cloudName) << e.name;
    }
    EXPECT_TRUE(fs::exists(shelf / "second-1-moved.txt"));
    EXPECT_TRUE(next.queue().deleteIntents().empty());
}

}  // namespace
}  // namespace skyfold::synctest
