// A client killed after a program's rename went through locally but before the rename's
// completion pushed the new name: the next start still sends it to the cloud. A rename that
// was allowed but never carried out leaves the cloud's name alone, and an item whose delete
// failed and which was then moved away is not deleted in the cloud.
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "filter/cloud_files.h"
#include "provider/tests/provider_fixture.h"
#include "sync/tests/killed_run.h"

namespace skyfold::synctest {
namespace {

namespace fs = std::filesystem;
using providertest::eventually;
using providertest::run;

// The run ends as a rename completion starts: the first thing it asks of the sink (dropping
// a delete intent of the item's old path) ends it, so nothing of it reaches the cloud, the
// queue or the intents.
class KilledBeforeRenameCompletion : public ForwardingSink {
public:
    using ForwardingSink::ForwardingSink;
    void dropDeleteIntent(const std::wstring&) override {
        ++cut;
        throw std::runtime_error("the run ended here");
    }
    std::atomic<int> cut{0};
};

TEST(KilledRenameTest, ALocalRenameReachesTheCloudAfterTheRunEndedBeforeItsCompletion) {
    const std::string fuse = providertest::fuseUnavailableReason();
    if (!fuse.empty()) GTEST_SKIP() << fuse;
    providertest::ProviderHarness h;
    if (!h.serverStarted()) GTEST_SKIP() << h.skipReason();
    KilledBeforeRenameCompletion sink(h.tasks());
    h.useTaskSink(sink);

    enum class Step { Renamed, OnlyAsked, DeleteFailedThenMoved };
    struct Case {
        const char* name;
        const char* newName;
        bool folder;
        Step step;
        const char* cloudName;  // the name the cloud holds in the end
    };
    const Case cases[] = {
        {"old.txt", "新名字.txt", false, Step::Renamed, "新名字.txt"},
        {"old-folder", "new-folder", true, Step::Renamed, "new-folder"},
        {"only-asked.txt", "never.txt", false, Step::OnlyAsked, "only-asked.txt"},
        {"kept.txt", "kept-moved.txt", false, Step::DeleteFailedThenMoved, "kept-moved.txt"},
    };
    const std::string shelfId = h.topFolderId("我的书架");
    std::map<std::string, std::string> ids;
    for (const Case& c : cases) {
        ids[c.name] = c.folder ? h.server().createFolder(shelfId, c.name)
                               : h.server().createFile(shelfId, c.name, std::string("bytes of ") + c.name)
                                     .at("cloudId")
                                     .get<std::string>();
    }
    ASSERT_EQ(h.connect(), 0);
    const fs::path shelf = h.root() / "我的书架";
    ASSERT_TRUE(eventually([&] { return run({"ls", shelf.string()}).out.find("only-asked.txt") != std::string::npos; }));

    int completionsCut = 0;
    for (const Case& c : cases) {
        const fs::path from = shelf / c.name, to = shelf / c.newName;
        struct stat st {};
        ASSERT_EQ(statSyncRootItem(from, &st), 0) << c.name;
        if (c.step == Step::OnlyAsked) {
            // The filter asked and the provider noted the rename; the run ended before the
            // filter renamed the item.
            ASSERT_TRUE(h.tasks().noteRenameIntent({pathWide(from), pathWide(to), c.folder, ids[c.name], st.st_ino}));
            continue;
        }
        if (c.step == Step::DeleteFailedThenMoved) {
            // A delete was allowed and noted, and the filter's removal failed.
            std::optional<SyncTask> task = makeSyncTask(SyncTaskKind::Delete, pathWide(from), false);
            ASSERT_TRUE(task && task->setCloudId(ids[c.name]) && task->setParentFolderId(shelfId));
            ASSERT_TRUE(h.tasks().noteDeleteIntent(*task, st.st_ino));
        }
        ASSERT_EQ(run({"mv", from.string(), to.string()}).exitCode, 0) << c.name;
        ++completionsCut;
    }
    ASSERT_TRUE(eventually([&] { return sink.cut.load() == completionsCut; }));
    h.disconnect();  // the run ends

    NextStart next(h);
    // An engine made while the sync root is not connected finds none of the items: it keeps
    // every intent for a start that can see them.
    const std::size_t renamesLeft = next.queue().renameIntents().size();
    next.engineWhileUnconnected();
    EXPECT_EQ(next.queue().renameIntents().size(), renamesLeft);
    EXPECT_EQ(next.queue().deleteIntents().size(), 1u);
    EXPECT_TRUE(next.queue().pendingTasks().empty());
    next.run();

    const nlohmann::json records = h.server().records();
    std::set<std::string> listed;
    {
        std::istringstream lines(run({"ls", "-a", shelf.string()}).out);
        for (std::string line; std::getline(lines, line);) listed.insert(line);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const nlohmann::json record = h.record(ids[c.name]);
        ASSERT_TRUE(record.is_object());
        EXPECT_EQ(record.value("status", 1), 0) << "deleted in the cloud: " << record.dump();
        EXPECT_EQ(record.value("name", ""), c.cloudName) << record.dump();
        // One live record for the item: none left or made under the other name.
        const std::string other = c.cloudName == std::string(c.name) ? c.newName : c.name;
        int live = 0;
        for (const nlohmann::json& r : records) {
            if (r.value("parentFolderId", "") != shelfId || r.value("status", 1) != 0) continue;
            if (r.value("name", "") == other) ADD_FAILURE() << "a live record under " << other << ": " << r.dump();
            if (r.value("name", "") == c.cloudName) ++live;
        }
        EXPECT_EQ(live, 1);
        EXPECT_TRUE(listed.contains(c.cloudName));
        EXPECT_FALSE(listed.contains(other));
    }
    EXPECT_TRUE(next.queue().renameIntents().empty());
    EXPECT_TRUE(next.queue().deleteIntents().empty());
}

}  // namespace
}  // namespace skyfold::synctest
