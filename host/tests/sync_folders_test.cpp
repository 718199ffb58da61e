/*
 * Checks where the sync root is placed and how it is created. syncRootFor puts BrivonDrive below a
 * profile path, with or without a trailing slash and with non-ASCII names. setUpSyncFolders
 * creates the folder with owner-only permissions on first run, keeps files and top-level folders
 * on later runs, records the root for syncRootPath, and refuses an empty path.
 */
#include "host/sync_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "host/shared_state.h"
#include "platform/text.h"

namespace skyfold {
namespace {

namespace fs = std::filesystem;

class SyncFoldersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, which is why the writable data() buffer is passed.
        std::string pattern = (fs::temp_directory_path() / "skyfold-root-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        profile_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(profile_, ec);
    }
    fs::path profile_;
};

TEST_F(SyncFoldersTest, SyncRootIsBrivonDriveBelowTheProfile) {
    EXPECT_EQ(syncRootFor("/home/someone"), L"/home/someone/BrivonDrive");
    EXPECT_EQ(syncRootFor("/home/someone/"), L"/home/someone/BrivonDrive");
    EXPECT_EQ(syncRootFor("/home/李四"), L"/home/李四/BrivonDrive");
}

TEST_F(SyncFoldersTest, FirstStartCreatesTheFolderLaterStartsKeepIt) {
    const std::wstring root = syncRootFor(profile_);
    const fs::path onDisk = profile_ / "BrivonDrive";

    ASSERT_TRUE(setUpSyncFolders(root));
    EXPECT_EQ(syncRootPath(), root);
    ASSERT_TRUE(fs::is_directory(onDisk));
    // Only owner bits may be set: read, write and execute for the owner, nothing for group or
    // others.
    EXPECT_EQ(fs::status(onDisk).permissions() & fs::perms::all, fs::perms::owner_all);

    std::ofstream(onDisk / "kept.txt") << "content";
    fs::create_directory(onDisk / wideToUtf8(TopLevelFolderNames[0]));
    ASSERT_TRUE(setUpSyncFolders(root));
    EXPECT_TRUE(fs::exists(onDisk / "kept.txt"));
    EXPECT_TRUE(fs::is_directory(onDisk / wideToUtf8(TopLevelFolderNames[0])));
}

TEST_F(SyncFoldersTest, EmptyPathIsRefused) {
    EXPECT_FALSE(setUpSyncFolders(L""));
    EXPECT_TRUE(syncRootPath().empty());
}

}  // namespace
}  // namespace skyfold
