/*
 * Tests of the fixed task record. A task made from a wide path is encoded into a TaskRecord and
 * decoded back. The path is stored as NUL-terminated little-endian UTF-16 in bytes 1 to 520, and
 * the kind in byte 521. Ids and the retry count stay only in the SyncTask, so a decoded task has
 * them empty or zero.
 */
#include "core/sync_task.h"

#include <gtest/gtest.h>

namespace skyfold {
namespace {

TEST(SyncTaskTest, PathRoundTripsThroughTheRecord) {
    struct Case {
        const char* name;
        std::wstring path;
        // Whether makeSyncTask accepts the path: 260 two-byte units fill bytes 1 to 520 and one
        // must stay NUL, so 259 units is the most.
        bool fits;
    };
    // Lengths count UTF-16 units, not characters: 258 plus a surrogate pair is 260 units, leaving
    // no room for the NUL.
    const Case cases[] = {
        {"ascii", L"/home/u/BrivonDrive/a.txt", true},
        {"chinese", L"/home/u/BrivonDrive/我的书架/读书笔记.epub", true},
        {"outside the basic plane", L"/r/\U0001F600.txt", true},
        {"259 units", std::wstring(259, L'a'), true},
        {"260 units", std::wstring(260, L'a'), false},
        {"258 units and a surrogate pair", std::wstring(258, L'a') + L"\U0001F600", false},
        {"embedded NUL", std::wstring(L"a\0b", 3), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = makeSyncTask(SyncTaskKind::Add, c.path, true);
        ASSERT_EQ(task.has_value(), c.fits);
        if (!c.fits) continue;
        auto back = decodeTaskRecord(encodeTaskRecord(*task));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->pathText(), c.path);
        EXPECT_TRUE(back->isDirectory);
        // An Add task decodes as kind 1, and the directory flag given at creation survives the
        // round trip.
        EXPECT_EQ(back->kind, 1);
    }
}

TEST(SyncTaskTest, RecordLayoutIsFixed) {
    auto task = makeSyncTask(SyncTaskKind::Delete, L"/a\U0001F600", false);
    ASSERT_TRUE(task);
    task->retryCount = 3;
    ASSERT_TRUE(task->setCloudId("1234567890"));
    ASSERT_TRUE(task->setParentFolderId("0"));
    const TaskRecord r = encodeTaskRecord(*task);
    // Byte 0 is zero here, where the task is not a directory.
    EXPECT_EQ(r[0], 0);
    // "/" "a" then U+1F600 as the pair D83D DE00, little endian, then zeros.
    const unsigned char path[] = {'/', 0, 'a', 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0};
    for (std::size_t i = 0; i < sizeof path; ++i) EXPECT_EQ(r[1 + i], path[i]) << i;
    for (std::size_t i = 1 + sizeof path; i < 521; ++i) ASSERT_EQ(r[i], 0) << i;
    // Byte 521 holds the kind: 4 for Delete.
    EXPECT_EQ(r[521], 4);

    // Ids and the retry count are not part of the record.
    auto back = decodeTaskRecord(r);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->retryCount, 0);
    EXPECT_EQ(back->cloudIdText(), "");
    EXPECT_EQ(back->parentFolderIdText(), "");
    EXPECT_FALSE(back->isDirectory);
}

TEST(SyncTaskTest, RecordWithoutNulInItsPathIsRejected) {
    TaskRecord r{};
    // Odd offsets are the low bytes of the 260 units, so every unit is 'x' and none ends the path.
    for (std::size_t i = 1; i < 521; i += 2) r[i] = 'x';
    r[521] = 1;
    EXPECT_FALSE(decodeTaskRecord(r).has_value());
    r[519] = 0;  // last unit NUL: 259 characters
    auto task = decodeTaskRecord(r);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->pathText(), std::wstring(259, L'x'));
}

TEST(SyncTaskTest, IdsMustFitTheirFields) {
    SyncTask task;
    EXPECT_TRUE(task.setCloudId(std::string(63, 'c')));
    EXPECT_EQ(task.cloudIdText(), std::string(63, 'c'));
    // 64 bytes do not fit, so 63 is the limit; the failed call also leaves the field empty.
    EXPECT_FALSE(task.setCloudId(std::string(64, 'c')));
    EXPECT_EQ(task.cloudIdText(), "");
    // These four characters take 12 bytes of UTF-8 and fit.
    EXPECT_TRUE(task.setParentFolderId("父文件夹"));
    EXPECT_EQ(task.parentFolderIdText(), "父文件夹");
}

}  // namespace
}  // namespace skyfold
