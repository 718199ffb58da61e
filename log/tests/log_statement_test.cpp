/*
 * Checks how statements reach the log sinks and what the recent-errors list keeps. A wide
 * LogStatement goes to the wide sink and a narrow LogStatementA to the narrow sink, each with its
 * level and the text built by its insertions; with no sinks set, nothing is delivered. Separately,
 * ERR statements of either kind go into RecentErrors::instance() even when no sink takes them,
 * without their line end and cut to a size limit.
 */
#include "log/log_statement.h"
#include "log/recent_errors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace skyfold {
namespace {

struct Captured {
    int level;
    std::wstring wide;
    std::string narrow;
    bool isWide;
};
// Filled by the capture sinks, cleared in SetUp; TearDown removes the sinks so that later tests
// never write into it.
std::vector<Captured> captured;

void captureWide(int level, std::wstring text) { captured.push_back({level, std::move(text), {}, true}); }
void captureNarrow(int level, std::string text) { captured.push_back({level, {}, std::move(text), false}); }

class LogStatementTest : public ::testing::Test {
protected:
    void SetUp() override { captured.clear(); }
    void TearDown() override { setLogSinks(nullptr, nullptr); }
};

TEST_F(LogStatementTest, DroppedWithoutSinks) {
    setLogSinks(nullptr, nullptr);
    LogStatement(INF) << L"lost" << std::endl;
    LogStatementA(ERR) << "lost" << std::endl;
    EXPECT_TRUE(captured.empty());
}

TEST_F(LogStatementTest, EachKindReachesItsOwnSinkWithItsLevel) {
    setLogSinks(captureWide, captureNarrow);
    LogStatement(INF) << L"进入路径: " << 42 << L" %s %d" << std::endl;
    LogStatementA(ERR) << "HTTP Error: " << std::hex << 255 << std::endl;
    // Shows that a statement is delivered when it ends, even with nothing inserted.
    LogStatement{ERR};  // no insertions: the sink still sees an empty text
    ASSERT_EQ(captured.size(), 3u);
    EXPECT_TRUE(captured[0].isWide);
    EXPECT_EQ(captured[0].level, INF);
    // std::endl leaves a '\n' in the delivered text, and "%s %d" stays as plain text.
    EXPECT_EQ(captured[0].wide, L"进入路径: 42 %s %d\n");
    EXPECT_FALSE(captured[1].isWide);
    EXPECT_EQ(captured[1].level, ERR);
    // std::hex applies to the narrow stream, so 255 is written "ff".
    EXPECT_EQ(captured[1].narrow, "HTTP Error: ff\n");
    EXPECT_TRUE(captured[2].isWide);
    EXPECT_EQ(captured[2].wide, L"");
}

}  // namespace
}  // namespace skyfold

namespace skyfold {
namespace {

TEST(RecentErrorsTest, KeepsTheLastErrorLinesOfEitherKindWithTheirTime) {
    const auto before = std::chrono::system_clock::now();
    setLogSinks(nullptr, nullptr);  // kept whether or not a sink takes the line
    LogStatement(ERR) << L"宽 error " << 1 << std::endl;
    LogStatementA(INF) << "not an error" << std::endl;
    LogStatementA(ERR) << "narrow error\n";
    auto errors = RecentErrors::instance().snapshot();
    // The list is process-wide, so lines from other tests may come before these two; only the last
    // two are checked.
    ASSERT_GE(errors.size(), 2u);
    // The trailing line end is dropped, and wide text is kept as UTF-8.
    EXPECT_EQ(errors[errors.size() - 2].text, "宽 error 1");
    EXPECT_EQ(errors.back().text, "narrow error");
    EXPECT_GE(errors.back().time, before);

    for (int i = 0; i < 8; ++i) LogStatementA(ERR) << "e" << i << std::endl;
    errors = RecentErrors::instance().snapshot();
    ASSERT_EQ(errors.size(), RecentErrors::Capacity);
    // After eight more errors, the list holds e3 through e7: the oldest entries go first once
    // Capacity is reached.
    EXPECT_EQ(errors.front().text, "e3");
    EXPECT_EQ(errors.back().text, "e7");

    // A long line is cut on a character boundary.
    LogStatement(ERR) << std::wstring(400, L'错') << std::endl;
    const std::string cut = RecentErrors::instance().snapshot().back().text;
    // 400 copies of '错' make 1200 UTF-8 bytes, cut to MaxTextBytes at most, plus a three-byte "…".
    EXPECT_LE(cut.size(), RecentErrors::MaxTextBytes + std::string("…").size());
    EXPECT_EQ(cut.substr(cut.size() - std::string("…").size()), "…");
    EXPECT_EQ(cut.substr(0, 6), "错错");
    // Each '错' takes three bytes, so a cut on a character boundary leaves a byte count divisible
    // by 3.
    EXPECT_EQ((cut.size() - std::string("…").size()) % 3, 0u) << "no half character";
}

}  // namespace
}  // namespace skyfold
