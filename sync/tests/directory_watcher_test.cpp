#include "sync/directory_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/text.h"
#include "sync/tests/temp_dir.h"

namespace skyfold {
namespace {

using skyfold::testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::wstring wide(const fs::path& p) { return utf8ToWide(p.string()); }

// Collects the batches the watcher delivers.
class Collector {
public:
    DirectoryWatcher::Callback callback() {
        return [this](std::vector<FileChangeInfo>& batch) {
            std::lock_guard<std::mutex> lock(mu_);
            batches_.push_back(batch);
            cv_.notify_all();
        };
    }
    // Waits until some record matches; returns all records seen so far.
    std::vector<FileChangeInfo> waitFor(std::uint32_t action, const std::wstring& path) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, 10s, [&] {
            for (const auto& b : batches_)
                for (const auto& r : b)
                    if (r.action == action && r.path == path) return true;
            return false;
        });
        std::vector<FileChangeInfo> all;
        for (const auto& b : batches_) all.insert(all.end(), b.begin(), b.end());
        return all;
    }
    std::vector<std::vector<FileChangeInfo>> batches() {
        std::lock_guard<std::mutex> lock(mu_);
        return batches_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::vector<FileChangeInfo>> batches_;
};

bool contains(const std::vector<FileChangeInfo>& records, std::uint32_t action, const std::wstring& path) {
    for (const auto& r : records)
        if (r.action == action && r.path == path) return true;
    return false;
}

class DirectoryWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_.path() / "我的书架" / "sub");
        watcher_.Initialize(wide(dir_.path()), collector_.callback());
        op_ = watcher_.ReadChangesAsync();
    }
    void TearDown() override {
        watcher_.cancel();
        for (int i = 0; i < 500 && op_->status() == DirectoryWatcher::Status::Running; ++i)
            std::this_thread::sleep_for(10ms);
    }
    TempDir dir_;
    Collector collector_;
    DirectoryWatcher watcher_;
    std::shared_ptr<const DirectoryWatcher::ReadOperation> op_;
};

TEST_F(DirectoryWatcherTest, ReportsCreationDeletionAttributesAndRenames) {
    const fs::path file = dir_.path() / "我的书架" / "sub" / "a.txt";
    std::ofstream(file) << "x";
    auto seen = collector_.waitFor(FILE_ACTION_ADDED, wide(file));
    EXPECT_TRUE(contains(seen, FILE_ACTION_ADDED, wide(file)));

    fs::permissions(file, fs::perms::owner_read, fs::perm_options::replace);
    seen = collector_.waitFor(FILE_ACTION_MODIFIED, wide(file));
    EXPECT_TRUE(contains(seen, FILE_ACTION_MODIFIED, wide(file)));

    const fs::path renamed = dir_.path() / "我的书架" / "b.txt";
    fs::rename(file, renamed);
    collector_.waitFor(FILE_ACTION_RENAMED_NEW_NAME, wide(renamed));
    bool pairFound = false;
    for (const auto& batch : collector_.batches()) {
        for (std::size_t i = 0; i + 1 < batch.size(); ++i) {
            if (batch[i].action == FILE_ACTION_RENAMED_OLD_NAME && batch[i].path == wide(file) &&
                batch[i + 1].action == FILE_ACTION_RENAMED_NEW_NAME && batch[i + 1].path == wide(renamed))
                pairFound = true;
        }
    }
    EXPECT_TRUE(pairFound) << "old name then new name, in one batch";

    fs::remove(renamed);
    seen = collector_.waitFor(FILE_ACTION_REMOVED, wide(renamed));
    EXPECT_TRUE(contains(seen, FILE_ACTION_REMOVED, wide(renamed)));
}

TEST_F(DirectoryWatcherTest, WatchesNewFoldersAndFoldersMovedIn) {
    const fs::path folder = dir_.path() / "我的文库" / "new";
    fs::create_directories(folder);
    collector_.waitFor(FILE_ACTION_ADDED, wide(folder));
    const fs::path inner = folder / "inner.pdf";
    std::ofstream(inner) << "x";
    auto seen = collector_.waitFor(FILE_ACTION_ADDED, wide(inner));
    EXPECT_TRUE(contains(seen, FILE_ACTION_ADDED, wide(inner)));

    // A folder renamed inside the tree keeps being watched under its new name.
    const fs::path moved = dir_.path() / "我的书架" / "moved";
    fs::rename(folder, moved);
    collector_.waitFor(FILE_ACTION_RENAMED_NEW_NAME, wide(moved));
    const fs::path later = moved / "later.txt";
    std::ofstream(later) << "y";
    seen = collector_.waitFor(FILE_ACTION_ADDED, wide(later));
    EXPECT_TRUE(contains(seen, FILE_ACTION_ADDED, wide(later)));
}

TEST_F(DirectoryWatcherTest, FolderMovedInReportsWhatItHolds) {
    TempDir outside;
    fs::create_directories(outside.path() / "album" / "inner");
    std::ofstream(outside.path() / "album" / "inner" / "p.png") << "x";
    std::ofstream(outside.path() / "album" / "a.txt") << "x";
    const fs::path moved = dir_.path() / "我的书架" / "album";
    fs::rename(outside.path() / "album", moved);
    auto seen = collector_.waitFor(FILE_ACTION_ADDED, wide(moved / "inner" / "p.png"));
    ASSERT_TRUE(contains(seen, FILE_ACTION_RENAMED_NEW_NAME, wide(moved)));
    for (const fs::path& p : {moved / "inner", moved / "inner" / "p.png", moved / "a.txt"})
        EXPECT_TRUE(contains(seen, FILE_ACTION_ADDED, wide(p))) << p;
    // Later changes inside the moved folder are seen too.
    std::ofstream(moved / "inner" / "later.pdf") << "y";
    seen = collector_.waitFor(FILE_ACTION_ADDED, wide(moved / "inner" / "later.pdf"));
    EXPECT_TRUE(contains(seen, FILE_ACTION_ADDED, wide(moved / "inner" / "later.pdf")));
}

TEST_F(DirectoryWatcherTest, FolderReportedByTheFilterIsWatchedAndItsContentReported) {
    // A folder reported by the filter is scanned when its watch is taken: what it holds is
    // reported as added (here once more, after its own event).
    const fs::path folder = dir_.path() / "我的书架" / "from-listing";
    fs::create_directories(folder);
    collector_.waitFor(FILE_ACTION_ADDED, wide(folder));
    std::ofstream(folder / "early.txt") << "x";
    collector_.waitFor(FILE_ACTION_ADDED, wide(folder / "early.txt"));
    watcher_.watchFolder(folder);
    auto seen = collector_.waitFor(FILE_ACTION_ADDED, wide(folder / "early.txt"));
    std::size_t reports = 0;
    for (const auto& r : seen) reports += r.action == FILE_ACTION_ADDED && r.path == wide(folder / "early.txt");
    for (int i = 0; i < 100 && reports < 2; ++i) {
        std::this_thread::sleep_for(10ms);
        seen = collector_.waitFor(FILE_ACTION_ADDED, wide(folder / "early.txt"));
        reports = 0;
        for (const auto& r : seen) reports += r.action == FILE_ACTION_ADDED && r.path == wide(folder / "early.txt");
    }
    EXPECT_EQ(reports, 2u) << "once from its event, once from the folder's scan";
    watcher_.watchFolder(dir_.path().parent_path());  // outside the tree: ignored
    std::ofstream(folder / "later.txt") << "y";
    seen = collector_.waitFor(FILE_ACTION_ADDED, wide(folder / "later.txt"));
    EXPECT_TRUE(contains(seen, FILE_ACTION_ADDED, wide(folder / "later.txt")));
}

TEST_F(DirectoryWatcherTest, LongPathsAreDeliveredWhole) {
    fs::path deep = dir_.path() / "我的书架";
    while (wide(deep).size() < 300) deep /= std::string(60, 'd');
    fs::create_directories(deep);
    const fs::path file = deep / "file-with-a-long-name.txt";
    std::ofstream(file) << "x";
    auto seen = collector_.waitFor(FILE_ACTION_ADDED, wide(file));
    EXPECT_GT(wide(file).size(), 300u);
    EXPECT_TRUE(contains(seen, FILE_ACTION_ADDED, wide(file)));
}

TEST_F(DirectoryWatcherTest, CancelCompletesTheReadLoopOnce) {
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(watcher_.cancel());
    for (int i = 0; i < 500 && op_->status() == DirectoryWatcher::Status::Running; ++i)
        std::this_thread::sleep_for(10ms);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(op_->status(), DirectoryWatcher::Status::Completed);
    EXPECT_EQ(out, "watcher exiting\n");
    EXPECT_FALSE(watcher_.cancel());  // nothing left to cancel

    // A new read loop picks up what happened meanwhile.
    const fs::path file = dir_.path() / "我的文库" / "after.txt";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
    op_ = watcher_.ReadChangesAsync();
    auto seen = collector_.waitFor(FILE_ACTION_ADDED, wide(file));
    EXPECT_TRUE(contains(seen, FILE_ACTION_ADDED, wide(file)));
}

TEST(DirectoryWatcherErrors, MissingFolderGivesTheHresultOfTheError) {
    TempDir dir;
    DirectoryWatcher watcher;
    try {
        watcher.Initialize(wide(dir.path() / "missing"), nullptr);
        FAIL() << "no error";
    } catch (const WatcherError& e) {
        EXPECT_EQ(static_cast<std::uint32_t>(e.hr()), 0x80070002u);
    }
}

TEST(DirectoryWatcherErrors, ThrowingCallbackFailsTheReadLoopAndANewOneGoesOn) {
    TempDir dir;
    Collector collector;
    auto record = collector.callback();
    bool thrown = false;
    DirectoryWatcher watcher;
    watcher.Initialize(wide(dir.path()), [&](std::vector<FileChangeInfo>& batch) {
        if (!thrown) {
            thrown = true;
            throw std::runtime_error("status");
        }
        record(batch);
    });
    auto op = watcher.ReadChangesAsync();
    std::ofstream(dir.path() / "first.txt") << "x";
    for (int i = 0; i < 500 && op->status() == DirectoryWatcher::Status::Running; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(op->status(), DirectoryWatcher::Status::Failed);
    op = watcher.ReadChangesAsync();
    std::ofstream(dir.path() / "second.txt") << "x";
    auto seen = collector.waitFor(FILE_ACTION_ADDED, wide(dir.path() / "second.txt"));
    EXPECT_TRUE(contains(seen, FILE_ACTION_ADDED, wide(dir.path() / "second.txt")));
    watcher.cancel();
}

}  // namespace
}  // namespace skyfold
