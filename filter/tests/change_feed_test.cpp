// The filter's feed of local changes: its queue on its own, and what a mount reports of the
// requests of programs and of this process.
#include "filter/change_feed.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "filter/cloud_files.h"
#include "filter/tests/filter_fixture.h"

namespace skyfold::testing {
namespace {

namespace fs = std::filesystem;
using Kind = SyncRootChangeKind;

// One change reduced to comparable fields, so a whole take can be checked with EXPECT_EQ.
struct Seen {
    Kind kind;
    std::string path;
    bool directory;
    bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << static_cast<int>(s.kind) << " " << s.path << (s.directory ? " (folder)" : "");
}

// Takes everything waiting, optionally hands back the lost/ended report, and converts each change
// to Seen.
std::vector<Seen> taken(SyncRootChangeFeed& feed, SyncRootChangeFeed::Taken* result = nullptr) {
    std::vector<SyncRootChange> changes;
    const auto t = feed.take(changes);
    if (result) *result = t;
    std::vector<Seen> seen;
    for (const auto& c : changes) seen.push_back(Seen{c.kind, c.path.string(), c.directory});
    return seen;
}

// A poll with zero timeout: true only if readyFd is readable right now.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

TEST(ChangeFeedQueue, KeepsChangesInOrderOnlyWhileOpenAndSaysWhenItDroppedThem) {
    // The mount prefix is joined to reported paths ("/a" becomes "/mnt/drive/a"). The third
    // argument limits waiting changes to 3, as the overflow step below shows.
    SyncRootChangeFeed feed("/mnt/drive/", "/store/tree", 3);
    // Nothing is queued before open: the fd stays unreadable and the first take holds only three
    // changes.
    feed.report(Kind::Created, "/before-open");
    EXPECT_FALSE(readable(feed.readyFd()));
    ASSERT_TRUE(feed.open());
    EXPECT_FALSE(feed.open()) << "one consumer";
    feed.report(Kind::Created, "/a", true);
    feed.report(Kind::RenamedFrom, "/a/x");
    feed.report(Kind::RenamedTo, "/b");
    EXPECT_TRUE(readable(feed.readyFd()));
    SyncRootChangeFeed::Taken t;
    EXPECT_EQ(taken(feed, &t), (std::vector<Seen>{{Kind::Created, "/mnt/drive/a", true},
                                                 {Kind::RenamedFrom, "/mnt/drive/a/x", false},
                                                 {Kind::RenamedTo, "/mnt/drive/b", false}}));
    EXPECT_FALSE(t.lost);
    // The fd stops being readable once a take empties the queue.
    EXPECT_FALSE(readable(feed.readyFd()));

    // One more than fits: what waited is dropped and the take says so; later ones are kept.
    for (const char* rel : {"/1", "/2", "/3", "/4"}) feed.report(Kind::Created, rel);
    // The fourth report finds the queue full. The take then returns none of the four, only lost.
    EXPECT_TRUE(taken(feed, &t).empty());
    EXPECT_TRUE(t.lost);
    feed.report(Kind::Removed, "/5");
    EXPECT_EQ(taken(feed, &t), (std::vector<Seen>{{Kind::Removed, "/mnt/drive/5", false}}));
    // The take that reports lost also clears it.
    EXPECT_FALSE(t.lost);

    // A rename's two names go together: without room for both, what waited is dropped first.
    feed.report(Kind::Created, "/6");
    feed.report(Kind::Created, "/7");
    // /6 and /7 fill two slots, and the rename needs two of the one free. Both are dropped and
    // lost is set.
    feed.reportRename("/7", "/8", true);
    EXPECT_EQ(taken(feed, &t), (std::vector<Seen>{{Kind::RenamedFrom, "/mnt/drive/7", true},
                                                 {Kind::RenamedTo, "/mnt/drive/8", true}}));
    EXPECT_TRUE(t.lost);

    feed.close();
    feed.report(Kind::Created, "/after-close");
    // Reports made while closed are discarded.
    EXPECT_TRUE(taken(feed).empty());
    ASSERT_TRUE(feed.open());
    // Ending makes the fd readable with nothing to take, and it stays readable.
    feed.end();
    EXPECT_TRUE(readable(feed.readyFd()));
    EXPECT_TRUE(taken(feed, &t).empty());
    EXPECT_TRUE(t.ended);
    EXPECT_TRUE(readable(feed.readyFd())) << "an ended feed stays readable";
    feed.close();
    // Once ended, the feed cannot be opened again.
    EXPECT_FALSE(feed.open());
}

TEST(ChangeFeedQueue, OnlyTheLastWriterToCloseReportsTheFileWritten) {
    SyncRootChangeFeed feed("/mnt", "/store");
    ASSERT_TRUE(feed.open());
    feed.writerOpened(7, "/f");
    feed.writerOpened(7, "/f");
    feed.writerOpened(8, "/g");
    feed.writerClosed(7, "/f");
    feed.writerClosed(8, "/g");
    // Writer 7 opened /f twice: its first close reports nothing, and only the second reports
    // ClosedAfterWriting.
    feed.writerClosed(7, "/f");
    feed.writerOpened(7, "/f");
    feed.writerClosed(7, "");  // removed while open: nothing to name
    EXPECT_EQ(taken(feed), (std::vector<Seen>{{Kind::OpenedForWriting, "/mnt/f", false},
                                             {Kind::OpenedForWriting, "/mnt/f", false},
                                             {Kind::OpenedForWriting, "/mnt/g", false},
                                             {Kind::ClosedAfterWriting, "/mnt/g", false},
                                             {Kind::ClosedAfterWriting, "/mnt/f", false},
                                             {Kind::OpenedForWriting, "/mnt/f", false}}));
}

TEST(ChangeFeedQueue, AFolderRenamedIntoPlaceIsFollowedByWhatItHolds) {
    // Not below TMPDIR: a sandbox of an earlier test in this process may have pointed it at a
    // folder that is gone.
    char made[] = "/tmp/feed-tree-XXXXXX";
    ASSERT_NE(::mkdtemp(made), nullptr);
    const fs::path tree = made;
    fs::create_directories(tree / "moved" / "inner");
    std::ofstream(tree / "moved" / "inner" / "p.png") << "x";
    std::ofstream(tree / "moved" / "a.txt") << "x";
    SyncRootChangeFeed feed("/mnt", tree);
    ASSERT_TRUE(feed.open());
    feed.report(Kind::RenamedFrom, "/old", true);
    feed.report(Kind::RenamedTo, "/moved", true);
    // /gone does not exist in the tree, so no content follows it.
    feed.report(Kind::RenamedTo, "/gone", true);  // renamed again meanwhile: nothing to read
    const std::vector<Seen> seen = taken(feed);
    fs::remove_all(tree);
    // Two rename entries, three items inside /moved, and /gone make 6.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0], (Seen{Kind::RenamedFrom, "/mnt/old", true}));
    EXPECT_EQ(seen[1], (Seen{Kind::RenamedTo, "/mnt/moved", true}));
    // Siblings come in no fixed order, so the test checks membership and that a folder precedes
    // its content.
    const std::vector<Seen> content(seen.begin() + 2, seen.begin() + 5);
    for (const Seen& s : {Seen{Kind::Created, "/mnt/moved/inner", true}, Seen{Kind::Created, "/mnt/moved/inner/p.png", false},
                          Seen{Kind::Created, "/mnt/moved/a.txt", false}})
        EXPECT_NE(std::find(content.begin(), content.end(), s), content.end()) << s;
    const auto folder = std::find(content.begin(), content.end(), Seen{Kind::Created, "/mnt/moved/inner", true});
    const auto inside = std::find(content.begin(), content.end(), Seen{Kind::Created, "/mnt/moved/inner/p.png", false});
    EXPECT_LT(folder, inside) << "a folder before its content";
    EXPECT_EQ(seen[5], (Seen{Kind::RenamedTo, "/mnt/gone", true}));
}

// Requests of programs are reported; requests of this process (the client itself) are not.
TEST(ChangeFeedMount, ReportsWhatProgramsDoAndNothingOfThisProcess) {
    const std::string reason = testsupport::fuseUnavailableReason();
    if (!reason.empty()) GTEST_SKIP() << "FUSE is not usable here: " << reason;
    Sandbox sandbox;
    TestProvider provider(sandbox.dir() / "staging");
    ASSERT_EQ(provider.connect(sandbox.root()), S_OK);
    // Only the connected root has a feed, not the folder that holds it.
    EXPECT_FALSE(syncRootChangeFeed(sandbox.dir()));
    auto feed = syncRootChangeFeed(sandbox.root());
    ASSERT_TRUE(feed);
    ASSERT_TRUE(feed->open());
    const fs::path root = sandbox.root();
    fs::create_directory(root / "mine");
    std::ofstream(root / "mine" / "own.txt") << "own";
    // Commands run in a child process, whose requests count as a program's.
    auto sh = [](const std::string& line) { ASSERT_EQ(testsupport::run({"sh", "-c", line}).exitCode, 0) << line; };
    auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
    // The release of a closed file reaches the filter a moment after the program's close.
    auto collect = [&](std::size_t n) {
        std::vector<Seen> all;
        // Polls up to 250 times at 20 ms, about 5 s, and stops once n changes have arrived.
        for (int i = 0; i < 250 && all.size() < n; ++i) {
            const auto more = taken(*feed);
            all.insert(all.end(), more.begin(), more.end());
            if (all.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return all;
    };
    const std::string r = root.string();
    sh("mkdir " + q(root / "theirs") + " && printf x > " + q(root / "theirs" / "f.txt"));
    // The earlier creation of mine/own.txt by this process is absent here.
    EXPECT_EQ(collect(4), (std::vector<Seen>{{Kind::Created, r + "/theirs", true},
                                             {Kind::Created, r + "/theirs/f.txt", false},
                                             {Kind::OpenedForWriting, r + "/theirs/f.txt", false},
                                             {Kind::ClosedAfterWriting, r + "/theirs/f.txt", false}}));
    sh("mv " + q(root / "theirs" / "f.txt") + " " + q(root / "g.txt") + " && setfattr -n user.pin -v 1 " + q(root / "g.txt") +
       " && rm " + q(root / "g.txt"));
    EXPECT_EQ(collect(4), (std::vector<Seen>{{Kind::RenamedFrom, r + "/theirs/f.txt", false},
                                             {Kind::RenamedTo, r + "/g.txt", false},
                                             {Kind::AttributesChanged, r + "/g.txt", false},
                                             {Kind::Removed, r + "/g.txt", false}}));
    fs::remove(root / "mine" / "own.txt");
    // Waits the full time, since nothing should arrive.
    EXPECT_TRUE(collect(1).empty()) << "this process's own requests are not reported";
    feed->close();
    EXPECT_EQ(provider.disconnect(), S_OK);
    SyncRootChangeFeed::Taken t;
    taken(*feed, &t);
    // Disconnecting ends the feed even after it was closed.
    EXPECT_TRUE(t.ended);
}

}  // namespace
}  // namespace skyfold::testing
