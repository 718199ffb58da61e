#include "core/conflict_copy.h"

#include <cstdlib>
#include <ctime>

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

}  // namespace
}  // namespace skyfold
