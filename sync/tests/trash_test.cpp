/*
 * Tests the trash support: `trashInfoEncode`, which percent-encodes a path for an info record, and
 * `moveToTrash`, which moves an item into a trash folder and returns its new path or reports
 * failure through an error code. Each trashed item gets a `.trashinfo` file under the trash's
 * `info` folder holding its encoded original path and a deletion time. Name clashes get a numeric
 * suffix, and the trash folder is created with mode 0700. Symlinks are moved as links, and folders
 * are moved with their content, also across file systems. A missing item fails and leaves no info
 * record.
 */
#include "core/trash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "sync/tests/temp_dir.h"

namespace skyfold {
namespace {

using skyfold::testing::TempDir;
namespace fs = std::filesystem;

// Binary mode keeps bytes exact; a file that cannot be opened yields an empty string.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(TrashTest, PathEncoding) {
    struct Case {
        std::string in, out;
    };
    // Letters, digits, slash and `~_-.` pass through; space, percent, newline and each UTF-8 byte
    // become upper-case `%XX`, e.g. space to `%20`, `%` to `%25`, 我 to three escapes.
    const Case cases[] = {
        {"/home/u/a.txt", "/home/u/a.txt"},
        {"/home/u/a b%c.txt", "/home/u/a%20b%25c.txt"},
        {"/r/我", "/r/%E6%88%91"},
        {"/r/a\nb", "/r/a%0Ab"},
        {"/r/~_-.", "/r/~_-."},
    };
    for (const Case& c : cases) EXPECT_EQ(trashInfoEncode(c.in), c.out);
}

TEST(TrashTest, MovesAFileWithItsInfoAndSuffixesClashes) {
    TempDir dir;
    const fs::path trash = dir.path() / "share" / "Trash";
    fs::create_directories(dir.path() / "drive");
    std::vector<fs::path> targets;
    // The same name is trashed three times, each with distinct content, so each target can be
    // matched to its round.
    for (int i = 0; i < 3; ++i) {
        const fs::path item = dir.path() / "drive" / "报告 1.zip";
        std::ofstream(item) << "content " << i;
        std::error_code ec;
        auto target = moveToTrash(item, trash, ec);
        ASSERT_TRUE(target) << ec.message();
        EXPECT_FALSE(fs::exists(fs::symlink_status(item)));
        EXPECT_EQ(readAll(*target), "content " + std::to_string(i));
        targets.push_back(*target);
        // The info file takes the trashed item's final, possibly suffixed name plus `.trashinfo`.
        const fs::path info = trash / "info" / (target->filename().string() + ".trashinfo");
        const std::string text = readAll(info);
        // The encoded path is escaped before going into the regex because it holds `.`; the
        // deletion time has whole seconds and no zone.
        EXPECT_TRUE(std::regex_match(
            text, std::regex("\\[Trash Info\\]\nPath=" + std::regex_replace(trashInfoEncode(item.string()),
                                                                            std::regex("[.^$|()\\[\\]{}*+?\\\\]"),
                                                                            "\\$&") +
                             "\nDeletionDate=\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\n")))
            << text;
    }
    // Clashes add " N" before the extension, starting at 2.
    EXPECT_EQ(targets[0].filename(), "报告 1.zip");
    EXPECT_EQ(targets[1].filename(), "报告 1 2.zip");
    EXPECT_EQ(targets[2].filename(), "报告 1 3.zip");
    struct stat st{};
    ASSERT_EQ(::stat(trash.c_str(), &st), 0);
    // Only the owner may read or enter the trash.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(TrashTest, LinkIsTrashedAsTheLinkAndFolderWithItsContent) {
    TempDir dir;
    const fs::path trash = dir.path() / "Trash";
    const fs::path target = dir.path() / "precious.txt";
    std::ofstream(target) << "keep me";
    fs::create_directories(dir.path() / "drive" / "folder" / "inner");
    std::ofstream(dir.path() / "drive" / "folder" / "inner" / "f.txt") << "f";
    fs::create_symlink(target, dir.path() / "drive" / "folder" / "link");
    fs::create_symlink(target, dir.path() / "drive" / "top-link");

    std::error_code ec;
    // A symlink is moved as the link itself, so its target keeps its bytes.
    auto link = moveToTrash(dir.path() / "drive" / "top-link", trash, ec);
    ASSERT_TRUE(link) << ec.message();
    EXPECT_TRUE(fs::is_symlink(*link));
    EXPECT_EQ(readAll(target), "keep me");

    auto folder = moveToTrash(dir.path() / "drive" / "folder", trash, ec);
    ASSERT_TRUE(folder) << ec.message();
    EXPECT_EQ(readAll(*folder / "inner" / "f.txt"), "f");
    EXPECT_TRUE(fs::is_symlink(*folder / "link"));
    EXPECT_FALSE(fs::exists(dir.path() / "drive" / "folder"));
    EXPECT_EQ(readAll(target), "keep me");
}

TEST(TrashTest, MoveAcrossFileSystemsCopiesThenRemoves) {
    struct stat shm{}, tmp{};
    // The test only means something when `/dev/shm` sits on another device, where a plain rename
    // cannot move the folder.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(fs::temp_directory_path().c_str(), &tmp) != 0 ||
        shm.st_dev == tmp.st_dev)
        GTEST_SKIP() << "needs /dev/shm on a file system other than the temporary folder's";
    TempDir other("/dev/shm");
    TempDir dir;
    fs::create_directories(other.path() / "folder" / "sub");
    std::ofstream(other.path() / "folder" / "sub" / "a.txt") << "across";
    // This link must arrive as a link, not as a copy of the file it points to.
    fs::create_symlink("/etc/hostname", other.path() / "folder" / "link");
    std::error_code ec;
    auto moved = moveToTrash(other.path() / "folder", dir.path() / "Trash", ec);
    ASSERT_TRUE(moved) << ec.message();
    EXPECT_EQ(readAll(*moved / "sub" / "a.txt"), "across");
    EXPECT_TRUE(fs::is_symlink(*moved / "link"));
    EXPECT_FALSE(fs::exists(other.path() / "folder"));
}

TEST(TrashTest, MissingItemFailsAndLeavesNoInfo) {
    TempDir dir;
    std::error_code ec;
    // The failure must leave no info record behind.
    EXPECT_FALSE(moveToTrash(dir.path() / "nothing.txt", dir.path() / "Trash", ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(dir.path() / "Trash" / "info" / "nothing.txt.trashinfo"));
}

}  // namespace
}  // namespace skyfold
