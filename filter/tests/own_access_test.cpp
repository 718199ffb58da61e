// This process's own access to its items through the filter's store: where links among the
// folders lead, and removing and moving items out, seen by programs through the mount.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "filter/cloud_files.h"
#include "filter/tests/filter_fixture.h"

namespace skyfold::testing {
namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// syncRootItemLocation resolves links along the parent path but keeps the item's own last name,
// and reports failures as errno values.
TEST_F(FilterTest, ItemLocationFollowsLinksAmongTheFoldersInTheStore) {
    connect();
    // A folder outside the sync root, used as a link target.
    const fs::path outside = sandbox_->dir() / "outside";
    fs::create_directories(outside);
    ASSERT_EQ(run({"mkdir", "-p", at("a/c")}).exitCode, 0);
    // Links are made through the mount: relative, absolute, pointing outside, pointing upward, and
    // a two-link loop.
    ASSERT_EQ(run({"ln", "-s", "a", at("link-in")}).exitCode, 0);
    ASSERT_EQ(run({"ln", "-s", at("a"), at("link-abs")}).exitCode, 0);
    ASSERT_EQ(run({"ln", "-s", outside.string(), at("link-out")}).exitCode, 0);
    ASSERT_EQ(run({"ln", "-s", "..", at("a/up")}).exitCode, 0);
    ASSERT_EQ(run({"ln", "-s", "loop2", at("loop1")}).exitCode, 0);
    ASSERT_EQ(run({"ln", "-s", "loop1", at("loop2")}).exitCode, 0);

    struct Case {
        std::string item;
        int result;
        fs::path location;
    };
    const std::vector<Case> cases = {
        {"a/b.txt", 0, root() / "a/b.txt"},
        {"link-in/b.txt", 0, root() / "a/b.txt"},
        {"link-in/c/d", 0, root() / "a/c/d"},
        {"link-abs/b.txt", 0, root() / "a/b.txt"},
        {"link-out/x", 0, outside / "x"},
        {"a/up/a/b.txt", 0, root() / "a/b.txt"},
        {"link-in", 0, root() / "link-in"},  // the item's own name is kept, link or not
        {"missing/x", ENOENT, root() / "missing/x"},
        {"loop1/x", ELOOP, {}},
    };
    for (const Case& c : cases) {
        fs::path location;
        EXPECT_EQ(syncRootItemLocation(root() / c.item, &location), c.result) << c.item;
        // On ELOOP no location is defined, so it is not compared.
        if (c.result != ELOOP) {
            EXPECT_EQ(location, c.location) << c.item;
        }
    }
    fs::path location;
    // A path outside the sync root gives ENXIO.
    EXPECT_EQ(syncRootItemLocation(sandbox_->dir() / "elsewhere", &location), ENXIO);
}

TEST_F(FilterTest, ItemsRemovedOrMovedOutInTheStoreAreGoneForPrograms) {
    connect();
    ASSERT_EQ(run({"mkdir", "-p", at("gone/inner")}).exitCode, 0);
    ASSERT_EQ(run({"sh", "-c", "echo one > \"$0\"/a.txt && echo two > \"$0\"/inner/b.txt", at("gone")}).exitCode, 0);
    ASSERT_EQ(run({"mkdir", "-p", at("out/inner")}).exitCode, 0);
    ASSERT_EQ(run({"sh", "-c", "echo three > \"$0\"/inner/c.txt", at("out")}).exitCode, 0);
    ASSERT_EQ(run({"ls", root().string()}).out, "gone\nout\n");  // the kernel holds both now

    // Removes a folder that still holds a file and a subfolder.
    ASSERT_EQ(removeSyncRootItem(root() / "gone"), 0);
    const fs::path trash = sandbox_->dir() / "trashed";
    ASSERT_EQ(moveSyncRootItemOut(root() / "out", trash), 0);
    // A second move of the same item finds nothing left.
    EXPECT_EQ(moveSyncRootItemOut(root() / "out", sandbox_->dir() / "again"), ENOENT);
    EXPECT_EQ(moveSyncRootItemOut(root() / "a", root() / "b"), EXDEV);  // inside: a move, not out

    std::ifstream moved(trash / "inner" / "c.txt");
    std::string text;
    std::getline(moved, text);
    EXPECT_EQ(text, "three");
    // Programs see the root empty only after a delay, so this polls for up to five seconds.
    EXPECT_TRUE(eventually([&] { return run({"ls", "-A", root().string()}).out.empty(); }, std::chrono::seconds(5)));
    struct stat st {};
    EXPECT_EQ(statSyncRootItem(root() / "gone" / "inner" / "b.txt", &st), ENOENT);
}

}  // namespace
}  // namespace skyfold::testing
