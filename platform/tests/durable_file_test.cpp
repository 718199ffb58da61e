#include "platform/durable_file.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"

namespace skyfold {
namespace {
namespace fs = std::filesystem;

std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DurableFileTest : public ::testing::TestWithParam<DurableTemp> {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "skyfold-durable-XXXXXX").native();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        target_ = dir_ / "state.dat";
        std::ofstream(target_, std::ios::binary) << old_;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    DurableFileOptions options(mode_t mode = 0600) const { return {.mode = mode, .temp = GetParam()}; }
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().native());
        return names;
    }
    // The target holds the old content whole and nothing else lies beside it.
    void expectOldKept() const {
        EXPECT_EQ(slurp(target_), old_);
        EXPECT_EQ(entries(), std::set<std::string>{"state.dat"});
    }

    fs::path dir_, target_;
    const std::string old_ = std::string(5000, 'o').append("end of the old file");
    const std::string new_ = std::string(70000, 'n').append("end of the new file");
};

TEST_P(DurableFileTest, ReplacesOrCreatesTheFileWithItsModeAndLeavesNothingBeside) {
    ASSERT_TRUE(writeFileDurably(target_, new_, options(0640)));
    EXPECT_EQ(slurp(target_), new_);
    struct stat st {};
    ASSERT_EQ(::stat(target_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(entries(), std::set<std::string>{"state.dat"});

    const fs::path fresh = dir_ / "fresh 新.dat";
    ASSERT_TRUE(writeFileDurably(fresh, std::vector<unsigned char>{'a', 0, 'b'}, options()));
    EXPECT_EQ(slurp(fresh), std::string("a\0b", 3));
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An empty content is a valid file too.
    ASSERT_TRUE(writeFileDurably(fresh, std::string_view(), options()));
    EXPECT_EQ(fs::file_size(fresh), 0u);
}

TEST_P(DurableFileTest, AFullDiskKeepsTheOldFile) {
    // The kernel refuses the write past the size limit, as a full disk would.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = old;
    tiny.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    const bool wrote = writeFileDurably(target_, new_, options());
    const int err = errno;
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(wrote);
    EXPECT_EQ(err, EFBIG);
    expectOldKept();
}

TEST_P(DurableFileTest, AFailingWriterKeepsTheOldFileAndReportsItsError) {
    const bool wrote = writeFileDurably(
        target_,
        [](int fd) {
            writeAll(fd, "partial", 7);
            errno = ENOSPC;
            return false;
        },
        options());
    EXPECT_FALSE(wrote);
    EXPECT_EQ(errno, ENOSPC);
    expectOldKept();
}

TEST_P(DurableFileTest, AFailingRenameKeepsWhatIsThereAndRemovesTheTemporary) {
    // A folder that is not empty cannot be replaced by a file.
    fs::remove(target_);
    fs::create_directory(target_);
    std::ofstream(target_ / "inside") << "kept";
    EXPECT_FALSE(writeFileDurably(target_, new_, options()));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(slurp(target_ / "inside"), "kept");
    EXPECT_EQ(entries(), std::set<std::string>{"state.dat"});

    // Nor can a file be made in a folder that does not exist.
    EXPECT_FALSE(writeFileDurably(dir_ / "missing" / "state.dat", new_, options()));
    EXPECT_EQ(errno, ENOENT);
}

TEST_P(DurableFileTest, ACrashBeforeTheRenameLeavesTheOldFileWhole) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The new content is written, but the process dies before it can take the name.
        writeFileDurably(
            target_,
            [this](int fd) {
                writeAll(fd, new_.data(), new_.size());
                ::raise(SIGKILL);
                return true;
            },
            options());
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(slurp(target_), old_);

    // The next write replaces it as usual; a temporary beside the target is reused, a unique
    // one stays behind as a hidden name no reader takes for the file.
    ASSERT_TRUE(writeFileDurably(target_, new_, options()));
    EXPECT_EQ(slurp(target_), new_);
    const std::set<std::string> left = entries();
    if (GetParam() == DurableTemp::Beside) {
        EXPECT_EQ(left, std::set<std::string>{"state.dat"});
    } else {
        ASSERT_EQ(left.size(), 2u);
        EXPECT_EQ(left.begin()->rfind(".state.dat.", 0), 0u) << *left.begin();
    }
}

INSTANTIATE_TEST_SUITE_P(Temporaries, DurableFileTest, ::testing::Values(DurableTemp::Beside, DurableTemp::Unique),
                         [](const auto& info) { return info.param == DurableTemp::Beside ? "Beside" : "Unique"; });

}  // namespace
}  // namespace skyfold
