#include "core/conflict_copy.h"

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace skyfold {
namespace {

// 2026-03-04 05:06:07 local time.
std::time_t localMoment() {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 4;
    tm.tm_hour = 5;
    tm.tm_min = 6;
    tm.tm_sec = 7;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

TEST(ConflictCopyTest, NameKeepsTheExtensionAfterTheLocalTime) {
    struct Case {
        const wchar_t* name;
        const wchar_t* copy;
    };
    const Case cases[] = {
        {L"report.txt", L"report (冲突副本 2026-03-04 050607).txt"},
        {L"archive.tar.gz", L"archive.tar (冲突副本 2026-03-04 050607).gz"},
        {L"README", L"README (冲突副本 2026-03-04 050607)"},
        {L".hidden", L".hidden (冲突副本 2026-03-04 050607)"},
        {L"书.EPUB", L"书 (冲突副本 2026-03-04 050607).EPUB"},
    };
    for (const Case& c : cases) EXPECT_EQ(conflictCopyName(c.name, localMoment()), c.copy) << c.name;
}

TEST(ConflictCopyTest, ATakenNameGetsTheNextNumber) {
    const std::wstring first = L"a (冲突副本 2026-03-04 050607).txt";
    const std::wstring second = L"a (冲突副本 2026-03-04 050607 2).txt";
    EXPECT_EQ(freeConflictCopyName(L"a.txt", localMoment(), [](const std::wstring&) { return false; }), first);
    EXPECT_EQ(freeConflictCopyName(L"a.txt", localMoment(), [&](const std::wstring& n) { return n == first; }), second);
    EXPECT_EQ(freeConflictCopyName(L"a.txt", localMoment(), [&](const std::wstring& n) { return n == first || n == second; }),
              L"a (冲突副本 2026-03-04 050607 3).txt");
}

// Items sharing a name: the first made keeps it, whatever order the listing gives; the others
// are named by their own creation time in UTC, apart from every listed name.
TEST(ConflictCopyTest, ItemsSharingANameAreNamedApartAlikeOnEveryDevice) {
    setenv("TZ", "Asia/Shanghai", 1);  // UTC names do not depend on the device's zone
    tzset();
    const std::int64_t t = 1772600767000;  // 2026-03-04 05:06:07 UTC
    const std::vector<ListedName> listing = {
        {"a.txt", "bbb", t + 1000},
        {"b.txt", "ccc", t},
        {"a.txt", "aaa", t + 1000},  // the same time: the lower id comes first
        {"a.txt", "ddd", t - 5000},  // made first: keeps the name
        {"a (冲突副本 2026-03-04 050608).txt", "eee", t},  // a listed name of that form
        {"c.txt", "fff", -1},
        {"c.txt", "ggg", t},  // a known time comes before an unknown one
    };
    const std::vector<std::string> expected = {
        "a (冲突副本 2026-03-04 050608 3).txt", "b.txt", "a (冲突副本 2026-03-04 050608 2).txt", "a.txt",
        "a (冲突副本 2026-03-04 050608).txt", "c (冲突副本 1970-01-01 000000).txt", "c.txt",
    };
    EXPECT_EQ(namesApart(listing), expected);
    // Another device lists the same items in another order and picks the same names.
    std::vector<std::size_t> order = {6, 3, 0, 5, 2, 4, 1};
    std::vector<ListedName> reordered;
    for (std::size_t i : order) reordered.push_back(listing[i]);
    const std::vector<std::string> names = namesApart(reordered);
    for (std::size_t k = 0; k < order.size(); ++k) EXPECT_EQ(names[k], expected[order[k]]) << k;
    unsetenv("TZ");
    tzset();
}

TEST(ConflictCopyTest, ANameApartStaysAFileName) {
    const std::string stem(250, 'x');
    const std::vector<std::string> names = namesApart({{stem + ".epub", "a", 0}, {stem + ".epub", "b", 1000}});
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], stem + ".epub");
    EXPECT_LE(names[1].size(), 255u);
    EXPECT_NE(names[1].find(" (冲突副本 1970-01-01 000001).epub"), std::string::npos) << names[1];
}

}  // namespace
}  // namespace skyfold
