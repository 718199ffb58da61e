/*
 * Tests two path checks against a sync root: isInTopLevelFolder, whether a path lies inside one of
 * the root's top-level folders, and entryBelowSyncRoot, which gives the root-level entry holding a
 * path. Before each test the fixture builds a root with three folders, a file outside the root and
 * two symbolic links. The expectations show links judged by where they stand, while paths reached
 * through them are judged by where they lead.
 */
#include "sync/top_level_folder.h"

#include <gtest/gtest.h>

#include <fstream>

#include "sync/tests/temp_dir.h"

namespace skyfold {
namespace {

using skyfold::testing::TempDir;
namespace fs = std::filesystem;

class TopLevelFolderTest : public ::testing::Test {
protected:
    TopLevelFolderTest() : root_(dir_.path() / "BrivonDrive") {
        fs::create_directories(root_ / "我的书架" / "sub");
        fs::create_directories(root_ / "我的文库");
        fs::create_directories(root_ / "其他");
        fs::create_directories(dir_.path() / "outside");
        std::ofstream(dir_.path() / "outside" / "secret.txt") << "x";
        // This link leads from inside the shelf to the folder outside the root; the next one leads
        // from root level into the shelf.
        fs::create_symlink(dir_.path() / "outside", root_ / "我的书架" / "link-out");
        fs::create_symlink(root_ / "我的书架", root_ / "shelf-link");
    }
    // dir_ must stay declared before root_, because root_'s initializer reads dir_.path().
    TempDir dir_;
    fs::path root_;
};

TEST_F(TopLevelFolderTest, JudgesTheItemByWhereItStands) {
    struct Case {
        fs::path relative;
        bool inside;
    };
    const Case cases[] = {
        {"我的书架/a.txt", true},
        {"我的文库/new/deeper/b.pdf", true},
        {"我的书架/sub", true},
        {"我的书架", true},
        {"我的文库", true},
        {"a.txt", false},
        {"其他/x.txt", false},
        {"我的书架2/x.txt", false},  // a name that merely begins like a top-level folder
        {"我的书架/../a.txt", false},
        {"我的书架/link-out", true},  // a link inside the shelf stands there, wherever it points
        {"我的书架/link-out/secret.txt", false},  // reached through the link: it lies outside
        {"shelf-link", false},  // a link in the root is in the root
        {"shelf-link/c.txt", true},  // its folder resolves into the shelf
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative.string());
        // The empty relative path resolves to the root itself, which is no top-level folder.
        EXPECT_EQ(isInTopLevelFolder(root_, root_ / c.relative), c.inside);
    }
    // A path outside the root, not built from root_, is also rejected.
    EXPECT_FALSE(isInTopLevelFolder(root_, dir_.path() / "outside" / "secret.txt"));
}

TEST_F(TopLevelFolderTest, EntryBelowSyncRoot) {
    struct Case {
        fs::path item;
        std::optional<fs::path> entry;
    };
    // A link's own name is kept as the entry; the root itself and paths outside it give no entry.
    const Case cases[] = {
        {root_ / "其他" / "x" / "y.txt", root_ / "其他"},
        {root_ / "a.txt", root_ / "a.txt"},
        {root_ / "shelf-link", root_ / "shelf-link"},
        {root_ / "我的书架" / "link-out", root_ / "我的书架"},
        {root_, std::nullopt},
        {dir_.path() / "outside", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item.string());
        EXPECT_EQ(entryBelowSyncRoot(root_, c.item), c.entry);
    }
}

}  // namespace
}  // namespace skyfold
