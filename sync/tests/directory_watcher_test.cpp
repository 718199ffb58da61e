// The directory watcher over the real cloud-files filter: what programs change through the
// mount reaches the watcher's callbacks, reported by the filter itself (nothing watches the
// mount). The programs are other processes (mkdir, sh, mv, rm, setfattr, ls).
#include "sync/directory_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/text.h"
#include "provider/tests/provider_fixture.h"
#include "sync/feed_change_source.h"

namespace skyfold {
namespace {

using namespace std::chrono_literals;
using providertest::run;
namespace fs = std::filesystem;

// The records carry wide paths, so each expected path goes through UTF-8 to wide text; the
// top-level folder names are not ASCII, and a plain widening of the bytes would not match.
std::wstring wide(const fs::path& p) { return utf8ToWide(p.string()); }

// Runs a shell command line as a program of its own; fails the test when it fails.
void shell(const std::string& line) {
    // Running through sh -c lets one line chain several steps with && in a single separate
    // process. The ASSERT only returns from this helper, so the calling test goes on and then
    // fails on its own checks.
    const auto result = run({"sh", "-c", line});
    ASSERT_EQ(result.exitCode, 0) << line << "\n" << result.err;
}
// The single quotes keep each path one word for the shell, even with spaces or non-ASCII names.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Collects what the watcher delivers, with the order of arrival across both callbacks.
class Collector {
public:
    // One entry per callback call. The records stay grouped as they arrived, so a test can see
    // which callback carried a record and whether two records came in the same batch.
    struct Delivery {
        bool writes = false;  // from the write callback
        std::vector<FileChangeInfo> records;
    };
    // With writes set, the returned callback tags its deliveries, so the write callback and the
    // main callback can be told apart in deliveries().
    DirectoryWatcher::Callback callback(bool writes = false) {
        return [this, writes](std::vector<FileChangeInfo>& batch) {
            std::lock_guard<std::mutex> lock(mu_);
            // The batch is copied under the lock, so what is kept is the records as they were
            // handed over.
            deliveries_.push_back(Delivery{writes, batch});
            // This wakes any waitFor so it checks its predicate again against the new delivery.
            cv_.notify_all();
        };
    }
    // Waits until some record matches; returns all records seen so far.
    std::vector<FileChangeInfo> waitFor(std::uint32_t action, const std::wstring& path) {
        std::unique_lock<std::mutex> lock(mu_);
        // After 10 seconds with no match the wait just ends. The caller still gets everything seen
        // so far, and its own contains check fails instead of hanging.
        cv_.wait_for(lock, 10s, [&] {
            for (const auto& d : deliveries_)
                for (const auto& r : d.records)
                    if (r.action == action && r.path == path) return true;
            return false;
        });
        // The records are flattened in arrival order across all deliveries. The folder-move test
        // relies on this order to look only at what came after the rename.
        std::vector<FileChangeInfo> all;
        for (const auto& d : deliveries_) all.insert(all.end(), d.records.begin(), d.records.end());
        return all;
    }
    // This returns a copy taken under the lock, so the caller can walk it while callbacks keep
    // arriving on the watcher's side.
    std::vector<Delivery> deliveries() {
        std::lock_guard<std::mutex> lock(mu_);
        return deliveries_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Delivery> deliveries_;
};

// A match anywhere in the list counts; neither order nor batch is checked.
bool contains(const std::vector<FileChangeInfo>& records, std::uint32_t action, const std::wstring& path) {
    for (const auto& r : records)
        if (r.action == action && r.path == path) return true;
    return false;
}

// Each test gets a fresh provider harness and its own watcher. collector_ is declared before
// watcher_, so it is destroyed after the watcher that holds its callbacks.
class DirectoryWatcherTest : public ::testing::Test {
protected:
    // A skip in SetUp skips the test body too, so tests run only with FUSE available and the test
    // server up.
    void SetUp() override {
        const std::string fuse = providertest::fuseUnavailableReason();
        if (!fuse.empty()) GTEST_SKIP() << fuse;
        harness_ = std::make_unique<providertest::ProviderHarness>();
        if (!harness_->serverStarted()) GTEST_SKIP() << harness_->skipReason();
        ASSERT_EQ(harness_->connect(), 0);
        // The root is listed: the two top-level folders are made by the filter (and reported
        // by nobody); each is listed when a program first reaches into it.
        ASSERT_NE(run({"ls", root().string()}).out.find("我的书架"), std::string::npos);
    }
    // This cancels only if a read loop was started. It then polls for up to 500 × 10 ms = 5 s for
    // the loop to leave Running, before the members go in reverse order: op_, watcher_,
    // collector_, then harness_.
    void TearDown() override {
        if (op_) {
            watcher_.cancel();
            for (int i = 0; i < 500 && op_->status() == DirectoryWatcher::Status::Running; ++i)
                std::this_thread::sleep_for(10ms);
        }
    }
    // The source is opened on the sync root itself. A zero period is the default, and without
    // separateWrites the write callback is an empty Callback. op_ keeps the started operation so
    // tests can read its status and error.
    void startWatching(std::chrono::milliseconds batchPeriod = 0ms, bool separateWrites = false) {
        auto source = FeedChangeSource::open(root());
        ASSERT_TRUE(source);
        watcher_.Initialize(std::move(source), collector_.callback(), batchPeriod,
                            separateWrites ? collector_.callback(true) : DirectoryWatcher::Callback{});
        op_ = watcher_.ReadChangesAsync();
    }
    fs::path root() const { return harness_->root(); }
    fs::path shelf() const { return root() / "我的书架"; }
    fs::path library() const { return root() / "我的文库"; }

    // A pointer, so the harness is built only after the FUSE check has passed.
    std::unique_ptr<providertest::ProviderHarness> harness_;
    Collector collector_;
    DirectoryWatcher watcher_;
    std::shared_ptr<const DirectoryWatcher::ReadOperation> op_;
};

TEST_F(DirectoryWatcherTest, ReportsCreationWritesDeletionAttributesAndRenames) {
    startWatching();
    const fs::path file = shelf() / "sub" / "a.txt";
    // Both steps run in one process. The test waits for the close after writing, then checks that
    // the folder's creation, the file's creation and the open for writing were all seen.
    shell("mkdir " + quoted(shelf() / "sub") + " && printf x > " + quoted(file));
    auto seen = collector_.waitFor(FileClosedAfterWriting, wide(file));
    EXPECT_TRUE(contains(seen, FILE_ACTION_ADDED, wide(shelf() / "sub")));
    EXPECT_TRUE(contains(seen, FILE_ACTION_ADDED, wide(file)));
    EXPECT_TRUE(contains(seen, FileOpenedForWriting, wide(file)));
    EXPECT_TRUE(contains(seen, FileClosedAfterWriting, wide(file)));

    // Attribute changes: the mode, and an extended attribute (a pin is one).
    shell("chmod 400 " + quoted(file));
    // chmod 400 changes only the mode, and that is expected to arrive as a modification of the
    // file.
    seen = collector_.waitFor(FILE_ACTION_MODIFIED, wide(file));
    EXPECT_TRUE(contains(seen, FILE_ACTION_MODIFIED, wide(file)));
    const fs::path tagged = shelf() / "tagged.txt";
    shell("printf t > " + quoted(tagged) + " && setfattr -n user.note -v 1 " + quoted(tagged));
    seen = collector_.waitFor(FILE_ACTION_MODIFIED, wide(tagged));
    EXPECT_TRUE(contains(seen, FILE_ACTION_MODIFIED, wide(tagged)));

    const fs::path renamed = shelf() / "b.txt";
    shell("mv " + quoted(file) + " " + quoted(renamed));
    collector_.waitFor(FILE_ACTION_RENAMED_NEW_NAME, wide(renamed));
    bool pairFound = false;
    for (const auto& delivery : collector_.deliveries()) {
        const auto& batch = delivery.records;
        // The old name must be directly followed by the new name inside the same delivery. A pair
        // split across two batches, or separated by another record, does not count.
        for (std::size_t i = 0; i + 1 < batch.size(); ++i) {
            if (batch[i].action == FILE_ACTION_RENAMED_OLD_NAME && batch[i].path == wide(file) &&
                batch[i + 1].action == FILE_ACTION_RENAMED_NEW_NAME && batch[i + 1].path == wide(renamed))
                pairFound = true;
        }
    }
    EXPECT_TRUE(pairFound) << "old name then new name, in one batch";

    // rm runs before rmdir, so the folder's removal comes last; the file's removal is checked once
    // that one is seen.
    shell("rm -f " + quoted(renamed) + " && rmdir " + quoted(shelf() / "sub"));
    seen = collector_.waitFor(FILE_ACTION_REMOVED, wide(shelf() / "sub"));
    EXPECT_TRUE(contains(seen, FILE_ACTION_REMOVED, wide(renamed)));
    EXPECT_TRUE(contains(seen, FILE_ACTION_REMOVED, wide(shelf() / "sub")));
}

TEST_F(DirectoryWatcherTest, ChangesInNewFoldersAndInFoldersRenamedAreReported) {
    startWatching();
    const fs::path folder = library() / "new";
    shell("mkdir " + quoted(folder));
    // The test waits for the folder's record first, so the file is made in a folder that has
    // already been reported.
    collector_.waitFor(FILE_ACTION_ADDED, wide(folder));
    const fs::path inner = folder / "inner.pdf";
    shell("printf x > " + quoted(inner));
    auto seen = collector_.waitFor(FILE_ACTION_ADDED, wide(inner));
    EXPECT_TRUE(contains(seen, FILE_ACTION_ADDED, wide(inner)));

    // A folder renamed inside the tree goes on being reported under its new name.
    const fs::path moved = shelf() / "moved";
    // The folder moves from one top-level folder to the other, and later.txt must be reported
    // under the new path.
    shell("mv " + quoted(folder) + " " + quoted(moved));
    collector_.waitFor(FILE_ACTION_RENAMED_NEW_NAME, wide(moved));
    const fs::path later = moved / "later.txt";
    shell("printf y > " + quoted(later));
    seen = collector_.waitFor(FILE_ACTION_ADDED, wide(later));
    EXPECT_TRUE(contains(seen, FILE_ACTION_ADDED, wide(later)));
}

TEST_F(DirectoryWatcherTest, FolderMovedInReportsWhatItHolds) {
    // Made before anything watches, then moved in whole: only the move itself is a change,
    // and what the folder holds is reported after it.
    const fs::path outside = library() / "outside";
    // The whole tree is built before startWatching, so none of its creation can appear as a
    // change; only the move and what follows it can.
    shell("mkdir -p " + quoted(outside / "album" / "inner") + " && printf x > " + quoted(outside / "album" / "inner" / "p.png") +
          " && printf x > " + quoted(outside / "album" / "a.txt"));
    startWatching();
    const fs::path moved = shelf() / "album";
    shell("mv " + quoted(outside / "album") + " " + quoted(moved));
    auto seen = collector_.waitFor(FILE_ACTION_ADDED, wide(moved / "inner" / "p.png"));
    ASSERT_TRUE(contains(seen, FILE_ACTION_RENAMED_NEW_NAME, wide(moved)));
    std::size_t at = 0;
    while (at < seen.size() && !(seen[at].action == FILE_ACTION_RENAMED_NEW_NAME && seen[at].path == wide(moved))) ++at;
    const std::vector<FileChangeInfo> after(seen.begin() + static_cast<std::ptrdiff_t>(at), seen.end());
    for (const fs::path& p : {moved / "inner", moved / "inner" / "p.png", moved / "a.txt"})
        EXPECT_TRUE(contains(after, FILE_ACTION_ADDED, wide(p))) << p;
    // Later changes inside the moved folder are seen too.
    shell("printf y > " + quoted(moved / "inner" / "later.pdf"));
    seen = collector_.waitFor(FILE_ACTION_ADDED, wide(moved / "inner" / "later.pdf"));
    EXPECT_TRUE(contains(seen, FILE_ACTION_ADDED, wide(moved / "inner" / "later.pdf")));
}

TEST_F(DirectoryWatcherTest, FoldersMadeByAListingAreNotChangesButWhatProgramsDoInThemIs) {
    // The server makes the folder directly, so it reaches the mount only through a listing.
    harness_->server().createFolder(harness_->topFolderId("我的书架"), "from-listing");
    startWatching();
    const fs::path folder = shelf() / "from-listing";
    // ls -d makes a program reach the folder, so the filter lists it before the file is written
    // inside.
    ASSERT_EQ(run({"ls", "-d", folder.string()}).exitCode, 0);
    shell("printf x > " + quoted(folder / "early.txt"));
    auto seen = collector_.waitFor(FILE_ACTION_ADDED, wide(folder / "early.txt"));
    EXPECT_TRUE(contains(seen, FILE_ACTION_ADDED, wide(folder / "early.txt")));
    EXPECT_FALSE(contains(seen, FILE_ACTION_ADDED, wide(folder))) << "the filter made it, no program";
}

TEST_F(DirectoryWatcherTest, LongPathsAreDeliveredWhole) {
    startWatching();
    fs::path deep = shelf();
    while (wide(deep).size() < 300) deep /= std::string(60, 'd');
    const fs::path file = deep / "file-with-a-long-name.txt";
    shell("mkdir -p " + quoted(deep) + " && printf x > " + quoted(file));
    auto seen = collector_.waitFor(FILE_ACTION_ADDED, wide(file));
    EXPECT_GT(wide(file).size(), 300u);
    EXPECT_TRUE(contains(seen, FILE_ACTION_ADDED, wide(file)));
}

TEST_F(DirectoryWatcherTest, WriteEventsAreNotHeldBackByTheBatchPeriod) {
    // The period is 2 s, and writes go to the separate callback.
    startWatching(2s, true);
    // The first batch goes at once; the next one only after the period.
    shell("mkdir " + quoted(library() / "first"));
    collector_.waitFor(FILE_ACTION_ADDED, wide(library() / "first"));
    const fs::path file = library() / "copied.txt";
    shell("printf copied > " + quoted(file));
    collector_.waitFor(FILE_ACTION_ADDED, wide(file));
    // These are 1-based delivery indexes, with 0 meaning not found. The first batch goes out at
    // once, so copied.txt's creation waits out the period while its close is delivered at once by
    // the write callback, giving writesAt < addedAt.
    std::size_t writesAt = 0, addedAt = 0, index = 0;
    for (const auto& delivery : collector_.deliveries()) {
        ++index;
        for (const auto& r : delivery.records) {
            if (r.path != wide(file)) continue;
            if (r.action == FileClosedAfterWriting) {
                EXPECT_TRUE(delivery.writes);
                writesAt = index;
            }
            if (r.action == FILE_ACTION_ADDED) {
                EXPECT_FALSE(delivery.writes);
                addedAt = index;
            }
        }
    }
    ASSERT_GT(writesAt, 0u);
    EXPECT_LT(writesAt, addedAt) << "the close came before the batch that held the creation";
}

TEST_F(DirectoryWatcherTest, CancelCompletesTheReadLoopOnce) {
    startWatching();
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(watcher_.cancel());
    for (int i = 0; i < 500 && op_->status() == DirectoryWatcher::Status::Running; ++i)
        std::this_thread::sleep_for(10ms);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(op_->status(), DirectoryWatcher::Status::Completed);
    EXPECT_EQ(out, "watcher exiting\n");
    EXPECT_FALSE(watcher_.cancel());  // nothing left to cancel

    // A new read loop picks up what happened meanwhile.
    const fs::path file = library() / "after.txt";
    // The file is written while no loop runs, and the new loop must still report it.
    shell("printf x > " + quoted(file));
    op_ = watcher_.ReadChangesAsync();
    auto seen = collector_.waitFor(FILE_ACTION_ADDED, wide(file));
    EXPECT_TRUE(contains(seen, FILE_ACTION_ADDED, wide(file)));
}

TEST_F(DirectoryWatcherTest, ThrowingCallbackFailsTheReadLoopAndANewOneGoesOn) {
    auto record = collector_.callback();
    bool thrown = false;
    auto source = FeedChangeSource::open(root());
    ASSERT_TRUE(source);
    // Only the first delivery throws, which ends that loop as Failed. Every later batch goes to
    // the collector.
    watcher_.Initialize(std::move(source), [&](std::vector<FileChangeInfo>& batch) {
        if (!thrown) {
            thrown = true;
            throw std::runtime_error("status");
        }
        record(batch);
    });
    op_ = watcher_.ReadChangesAsync();
    shell("printf x > " + quoted(library() / "first.txt"));
    for (int i = 0; i < 500 && op_->status() == DirectoryWatcher::Status::Running; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(op_->status(), DirectoryWatcher::Status::Failed);
    op_ = watcher_.ReadChangesAsync();
    shell("printf x > " + quoted(library() / "second.txt"));
    auto seen = collector_.waitFor(FILE_ACTION_ADDED, wide(library() / "second.txt"));
    EXPECT_TRUE(contains(seen, FILE_ACTION_ADDED, wide(library() / "second.txt")));
}

TEST_F(DirectoryWatcherTest, SourcesNeedAConnectedSyncRootAndHaveOneConsumer) {
    DirectoryWatcher watcher;
    try {
        // A null source is expected to be rejected at once with a WatcherError carrying this code.
        watcher.Initialize(nullptr, nullptr);
        FAIL() << "no error";
    } catch (const WatcherError& e) {
        EXPECT_EQ(static_cast<std::uint32_t>(e.hr()), 0x8007016Au);  // the provider is not running
    }
    // A source opens only on a connected sync root itself and only once at a time. Dropping the
    // held source frees the root for the next open.
    EXPECT_FALSE(FeedChangeSource::open(harness_->sandbox().root()));  // no sync root there
    EXPECT_FALSE(FeedChangeSource::open(shelf()));                     // below one, not one
    auto first = FeedChangeSource::open(root());
    ASSERT_TRUE(first);
    EXPECT_FALSE(FeedChangeSource::open(root())) << "one consumer at a time";
    first.reset();
    EXPECT_TRUE(FeedChangeSource::open(root()));
}

TEST_F(DirectoryWatcherTest, TheSourceEndsWhenTheSyncRootIsDisconnected) {
    startWatching();
    // Disconnecting ends the running loop as Failed, with the same code Initialize gives for a
    // null source.
    harness_->disconnect();
    for (int i = 0; i < 500 && op_->status() == DirectoryWatcher::Status::Running; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(op_->status(), DirectoryWatcher::Status::Failed);
    EXPECT_EQ(static_cast<std::uint32_t>(op_->error()), 0x8007016Au);
}

}  // namespace
}  // namespace skyfold
