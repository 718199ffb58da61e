#include "log/log_statement.h"

#include <gtest/gtest.h>

#include <vector>

namespace skyfold {
namespace {

struct Captured {
    int level;
    std::wstring wide;
    std::string narrow;
    bool isWide;
};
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
    LogStatement{ERR};  // no insertions: the sink still sees an empty text
    ASSERT_EQ(captured.size(), 3u);
    EXPECT_TRUE(captured[0].isWide);
    EXPECT_EQ(captured[0].level, INF);
    EXPECT_EQ(captured[0].wide, L"进入路径: 42 %s %d\n");
    EXPECT_FALSE(captured[1].isWide);
    EXPECT_EQ(captured[1].level, ERR);
    EXPECT_EQ(captured[1].narrow, "HTTP Error: ff\n");
    EXPECT_TRUE(captured[2].isWide);
    EXPECT_EQ(captured[2].wide, L"");
}

}  // namespace
}  // namespace skyfold
