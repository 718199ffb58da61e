/*
 * Tests the reading, writing and file handling of the user record. A table of texts checks how
 * parseUserInfo assigns lines to fields and when it reports a complete record. The fixture gives
 * each file test its own temporary folder, so writes never touch the real config folder. Those
 * tests check that writeUserInfo keeps lines it does not own, sets mode 0600, leaves no temporary
 * file and keeps the old file when the write fails. A folder that cannot be created must raise
 * filesystem_error.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>

#include "cloud/user_info.h"

namespace skyfold {
namespace {

namespace fs = std::filesystem;

// The seven keys in the order formatUserInfo writes them; cases append a line to it to override
// one field, since the last repeated key wins.
const char* const Complete =
    "userId=u1\nrefresh_token=r1\ntoken=t1\nuserToken=ut1\nsn=sn1\nbase_url=http://h/api\nctx_path=lumo://signin\n";

TEST(UserInfoParsing, Table) {
    struct Case {
        const char* name;
        std::string text;
        bool complete;
        UserInfo expected;
    };
    // Aggregate order follows the struct, not the file: userToken, token, userId, sn,
    // refresh_token, base_url, ctx_path.
    const UserInfo full{"ut1", "t1", "u1", "sn1", "r1", "http://h/api", "lumo://signin"};
    // Copies full and applies one change, so each expected record differs from full only where its
    // case says.
    auto with = [&](auto change) {
        UserInfo u = full;
        change(u);
        return u;
    };
    // In the byte-order-mark case the first line starts with the mark, so no key matches it and
    // userId stays empty, which makes the record incomplete; ctx_path is empty because that text
    // has no ctx_path line.
    const Case cases[] = {
        {"all seven keys", Complete, true, full},
        {"CR LF line ends", "userId=u1\r\nrefresh_token=r1\r\ntoken=t1\r\nuserToken=ut1\r\nsn=sn1\r\n"
                            "base_url=http://h/api\r\nctx_path=lumo://signin\r\n",
         true, full},
        {"equals signs inside a value", std::string(Complete) + "token=a=b==\n", true,
         with([](UserInfo& u) { u.token = "a=b=="; })},
        {"last duplicate wins", std::string(Complete) + "sn=second\n", true,
         with([](UserInfo& u) { u.sn = "second"; })},
        {"blank before the key sets nothing", std::string(Complete) + " token=x\n", true, full},
        {"key in another letter case sets nothing", std::string(Complete) + "Token=x\n", true, full},
        {"byte-order mark hides the first key", "\xEF\xBB\xBFuserId=u1\nrefresh_token=r1\ntoken=t1\nuserToken=ut1\n"
                                                "sn=sn1\nbase_url=http://h/api\n",
         false, with([](UserInfo& u) { u.userId.clear(); u.ctx_path.clear(); })},
        {"empty ctx_path is still complete", "userId=u1\nrefresh_token=r1\ntoken=t1\nuserToken=ut1\nsn=sn1\n"
                                             "base_url=http://h/api\nctx_path=\n",
         true, with([](UserInfo& u) { u.ctx_path.clear(); })},
        {"only ctx_path is incomplete", "ctx_path=x\n", false, UserInfo{"", "", "", "", "", "", "x"}},
        {"last line without a line break", "userId=u1\nrefresh_token=r1\ntoken=t1\nuserToken=ut1\nsn=sn1\n"
                                           "base_url=http://h/api",
         true, with([](UserInfo& u) { u.ctx_path.clear(); })},
        {"unknown lines ignored", std::string("# comment\nfoo=bar\n") + Complete, true, full},
    };
    // A fresh record per case matters: parseUserInfo does not clear base_url or ctx_path, so a
    // reused record would carry them over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UserInfo info;
        EXPECT_EQ(parseUserInfo(c.text, info), c.complete);
        EXPECT_EQ(info, c.expected);
    }
}

// A second parse clears the five id and credential fields but keeps base_url and ctx_path from the
// first; with userId alone the record is incomplete.
TEST(UserInfoParsing, FailedReadKeepsAddressAndContext) {
    UserInfo info;
    ASSERT_TRUE(parseUserInfo(Complete, info));
    EXPECT_FALSE(parseUserInfo("userId=u2\n", info));
    EXPECT_EQ(info.userId, "u2");
    EXPECT_EQ(info.base_url, "http://h/api");
    EXPECT_EQ(info.ctx_path, "lumo://signin");
    EXPECT_TRUE(info.token.empty() && info.userToken.empty() && info.refresh_token.empty() && info.sn.empty());
}

class UserInfoFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable buffer
        // ending in those six characters.
        std::string tmpl = (fs::temp_directory_path() / "skyfold-userinfo-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir_;
};

// The file starts with a note line, lists the keys in reverse order, ends with a setting and is
// made 0644 first, so reordering, kept lines and the mode change are all visible after the
// rewrite.
TEST_F(UserInfoFile, RewriteHasSevenLinesInOrderThenTheUsersOwnLinesAndMode0600) {
    const fs::path file = dir_ / "brivon" / "user_info";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "# from the notes application\nctx_path=c\nbase_url=b\nsn=s\nuserToken=ut\ntoken=t\n"
                           "refresh_token=r\nuserId=u\nmax_upload_kbps=100\n";
    ::chmod(file.c_str(), 0644);
    UserInfo info;
    ASSERT_TRUE(readUserInfo(info, file));
    info.token = "t2";
    // Only token changes, so the expected text is the seven lines in fixed order followed by the
    // two non-key lines in their old order.
    ASSERT_TRUE(writeUserInfo(info, file));
    // A token refresh rewrites the file: the user's settings and notes stay.
    EXPECT_EQ(slurp(file), "userId=u\nrefresh_token=r\ntoken=t2\nuserToken=ut\nsn=s\nbase_url=b\nctx_path=c\n"
                           "# from the notes application\nmax_upload_kbps=100\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

// Neither parent folder exists yet; writeUserInfo must create both. An empty ctx_path still gives
// a complete record, so the read-back returns true.
TEST_F(UserInfoFile, WriteCreatesFolderAndFailureKeepsOldFile) {
    const fs::path file = dir_ / "new" / "brivon" / "user_info";
    UserInfo info{"ut", "t", "u", "s", "r", "b", ""};
    ASSERT_TRUE(writeUserInfo(info, file));
    UserInfo back;
    EXPECT_TRUE(readUserInfo(back, file));
    EXPECT_EQ(back, info);

    // The disk refuses the new content (file size limit): the write fails, the old file stays.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Beyond the size limit the kernel raises SIGXFSZ, which would end the test process; ignoring
    // it makes the write fail with an error instead.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = old;
    // Eight bytes is smaller than any formatted record, so the new content cannot be written in
    // full.
    tiny.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    UserInfo changed = info;
    changed.token = "other";
    // The limit and the handler are restored right after the write, before any expectation, so
    // later tests run without them.
    const bool wrote = writeUserInfo(changed, file);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(wrote);
    // The old file had no extra lines, so its content is exactly formatUserInfo(info).
    EXPECT_EQ(slurp(file), formatUserInfo(info));
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(UserInfoFile, MissingFileLeavesRecordUntouched) {
    UserInfo info{"ut", "t", "u", "s", "r", "b", "c"};
    const UserInfo before = info;
    // A file that cannot be opened returns before parsing, so no field is cleared.
    EXPECT_FALSE(readUserInfo(info, dir_ / "none"));
    EXPECT_EQ(info, before);
}

TEST_F(UserInfoFile, UnwritableParentRaisesCreateDirectories) {
    // A regular file where a folder is needed makes create_directories fail on blocker/brivon with
    // not_a_directory.
    const fs::path blocker = dir_ / "file";
    std::ofstream(blocker).close();
    try {
        writeUserInfo(UserInfo{}, blocker / "brivon" / "user_info");
        // FAIL() ends the test here only when writeUserInfo returned instead of throwing.
        FAIL() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.path1(), blocker / "brivon") << e.what();
        EXPECT_EQ(e.code(), std::errc::not_a_directory) << e.what();
    }
}

}  // namespace
}  // namespace skyfold
