/*
 * Tests NamedMutex, which holds a lock file in a given folder under a file name derived from the
 * mutex name. The fixture makes a fresh temporary folder for each test. The tests check how names
 * map to file names. They check that a second create, in this process or a forked one, reports
 * AlreadyExists while the first still holds the lock. They also check that lock paths that are
 * symbolic links, folders or files of another user give Failed and leave the linked target
 * unchanged.
 */
#include "platform/named_mutex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <unistd.h>

#include "platform/win32_error.h"

namespace skyfold {
namespace {

namespace fs = std::filesystem;

class NamedMutexTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "skyfold-mutex-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

TEST_F(NamedMutexTest, LockFileIsNamedAfterTheMutex) {
    // Backslashes and slashes both become underscores, so "a/../b" stays a single file name inside
    // dir_ instead of adding path segments.
    EXPECT_EQ(NamedMutex::lockFilePath("Global\\BrivonSkyfold_Mutex", dir_), dir_ / "Global_BrivonSkyfold_Mutex.lock");
    EXPECT_EQ(NamedMutex::lockFilePath("a/../b", dir_), dir_ / "a_.._b.lock");
}

TEST_F(NamedMutexTest, SecondHolderSeesAlreadyExistsUntilTheFirstLetsGo) {
    NamedMutex first = NamedMutex::create("Global\\BrivonSkyfold_Mutex", dir_);
    ASSERT_EQ(first.outcome(), NamedMutex::Outcome::Created);
    EXPECT_TRUE(first.held());
    EXPECT_EQ(first.lastError(), ERROR_SUCCESS);
    EXPECT_TRUE(fs::is_regular_file(dir_ / "Global_BrivonSkyfold_Mutex.lock"));

    NamedMutex second = NamedMutex::create("Global\\BrivonSkyfold_Mutex", dir_);
    EXPECT_EQ(second.outcome(), NamedMutex::Outcome::AlreadyExists);
    EXPECT_FALSE(second.held());
    EXPECT_EQ(second.lastError(), ERROR_ALREADY_EXISTS);

    // In another process too (a separate open file description there as well).
    const pid_t pid = ::fork();
    // The child exits 0 only if its own create sees AlreadyExists while the parent still holds the
    // lock.
    if (pid == 0) {
        first.close();  // the forked copy of the descriptor must not count as this process's hold
        NamedMutex other = NamedMutex::create("Global\\BrivonSkyfold_Mutex", dir_);
        ::_exit(other.outcome() == NamedMutex::Outcome::AlreadyExists ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the parent's hold must be seen across processes";

    first = NamedMutex::create("unrelated", dir_);  // move-assign releases the old hold
    NamedMutex third = NamedMutex::create("Global\\BrivonSkyfold_Mutex", dir_);
    // Once the old hold is released, creating the same name gets Created again.
    EXPECT_EQ(third.outcome(), NamedMutex::Outcome::Created);
}

TEST_F(NamedMutexTest, UntrustedLockFilesAreNeverUsed) {
    const fs::path target = dir_ / "target.txt";
    std::ofstream(target) << "keep";
    struct Case {
        const char* name;
        void (*prepare)(const fs::path& lock, const fs::path& target);
        bool needsRoot;
    };
    const Case cases[] = {
        {"symbolic link", [](const fs::path& lock, const fs::path& t) { fs::create_symlink(t, lock); }, false},
        {"folder", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); }, false},
        {"another user's file",
         [](const fs::path& lock, const fs::path&) {
             std::ofstream(lock) << "";
             // Giving the file to another user needs root, which is why this case sets needsRoot
             // and is skipped otherwise.
             ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
         },
         true},
    };
    int n = 0;
    for (const auto& c : cases) {
        if (c.needsRoot && ::geteuid() != 0) continue;
        // A fresh name for each case keeps one case's prepared lock path from affecting the next.
        const std::string name = "m" + std::to_string(n++);
        c.prepare(NamedMutex::lockFilePath(name, dir_), target);
        NamedMutex m = NamedMutex::create(name, dir_);
        EXPECT_EQ(m.outcome(), NamedMutex::Outcome::Failed) << c.name;
        EXPECT_NE(m.lastError(), ERROR_SUCCESS) << c.name;
        EXPECT_FALSE(m.held()) << c.name;
    }
    std::ifstream in(target);
    std::string content;
    in >> content;
    // The file behind the symbolic link still reads "keep", so create did not write through the
    // link.
    EXPECT_EQ(content, "keep");
    // An empty name is refused as well.
    EXPECT_EQ(NamedMutex::create("", dir_).outcome(), NamedMutex::Outcome::Failed);
}

}  // namespace
}  // namespace skyfold
