/*
 * Tests how the runtime folder and the application folder are chosen, by setting environment
 * variables per case and building folder layouts under temporary folders. ScopedEnv changes one
 * variable for a single case and restores it when the case ends, so the cases do not affect each
 * other. The first test covers both the session runtime folder and the fallback private folder
 * under TMPDIR or /tmp, including folders that must be refused. The second test builds installed
 * and build-tree layouts and checks both isInstalledProgramFolder and applicationFolderFor.
 */
#include "platform/known_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace skyfold {
namespace {

namespace fs = std::filesystem;

// Sets or clears one variable for the scope, then puts the old value back.
class ScopedEnv {
public:
    // The old value is saved before the change, and a variable that was unset leaves old_ empty,
    // so the destructor unsets it again instead of setting an empty string.
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; every caller here passes a
    // string literal.
    const char* name_;
    std::optional<std::string> old_;
};

// Without a session runtime folder, lock files and the command socket never take fixed
// names in a shared temporary folder: they live in this user's private folder there, and a
// folder of that name that someone else made (or a link) is not used at all.
TEST(KnownFoldersTest, RuntimeFolderIsTheSessionsOrThisUsersPrivateOne) {
    char pattern[] = "/tmp/skyfold-runtime-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path existing = fs::path(pattern);
    // For uid 1000 this gives "skyfold-1000", the private folder name expected beneath the
    // temporary folder.
    const std::string own = "skyfold-" + std::to_string(::getuid());
    for (const char* folder : {"tmp", "taken", "linked", "open"}) fs::create_directory(existing / folder);
    const std::string missing = (existing / "missing").string();
    const std::string tmp = (existing / "tmp").string();
    // Taken by another user first; a link to a folder elsewhere; readable by everyone.
    fs::create_directory(existing / "taken" / own);
    // Giving the folder to another uid needs the right to change owners, so without it the
    // assertion stops the test.
    ASSERT_EQ(::chown((existing / "taken" / own).c_str(), ::getuid() + 1, ::getgid()), 0);
    fs::create_directory_symlink(existing / "tmp", existing / "linked" / own);
    fs::create_directory(existing / "open" / own);
    fs::permissions(existing / "open" / own, fs::perms(0777));
    struct Case {
        const char* name;
        std::optional<std::string> runtime, tmpdir;
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {"runtime folder set and there", existing.string(), tmp, existing},
        {"runtime folder missing", missing, tmp, fs::path(tmp) / own},
        {"runtime folder relative", std::string("run"), tmp, fs::path(tmp) / own},
        {"runtime folder unset", std::nullopt, tmp, fs::path(tmp) / own},
        {"both missing", missing, missing, fs::path("/tmp") / own},
        {"neither set", std::nullopt, std::nullopt, fs::path("/tmp") / own},
        {"private folder taken by another user", std::nullopt, (existing / "taken").string(), std::nullopt},
        {"private folder is a link", std::nullopt, (existing / "linked").string(), std::nullopt},
        {"private folder open to others", std::nullopt, (existing / "open").string(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both guards are declared inside the loop, so the variables are restored at the end of
        // each case before the next case sets its own.
        ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
        ScopedEnv tmpdir("TMPDIR", c.tmpdir);
        EXPECT_EQ(runtimeFolder(), c.expected);
        // lstat is used so that a link cannot pass as a folder; each private folder that is
        // expected, whether newly made or reused, must be exactly 0700.
        if (c.expected && *c.expected != existing) {
            struct stat st {};
            ASSERT_EQ(::lstat(c.expected->c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        }
    }
    fs::remove_all(existing);
}

TEST(KnownFoldersTest, AnInstalledCopyIsToldFromABuildTreeByTheUnitBesideIt) {
    const fs::path root = fs::temp_directory_path() / ("skyfold-installed-" + std::to_string(::getpid()));
    // This clears a tree left by an earlier run with the same pid, so that a stale unit file
    // cannot make a case look installed.
    fs::remove_all(root);
    struct Case {
        const char* name;
        const char* exeDir;   // below root
        const char* unit;     // below root, or nullptr
        bool installed;
    } cases[] = {
        {"installed", "prefix/bin", "prefix/share/systemd/user/skyfold.service", true},
        {"build tree", "build", nullptr, false},
        {"bin without the unit", "other/bin", nullptr, false},
        {"unit beside a folder not named bin", "tree/build", "tree/share/systemd/user/skyfold.service", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share root, so the later cases use distinct folders that have no unit file
        // beside them.
        fs::create_directories(root / c.exeDir);
        if (c.unit) {
            fs::create_directories((root / c.unit).parent_path());
            std::FILE* f = std::fopen((root / c.unit).c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fclose(f);
        }
        EXPECT_EQ(isInstalledProgramFolder(root / c.exeDir), c.installed);
        ScopedEnv state("XDG_STATE_HOME", (root / "state").string());
        // For example, "prefix/bin" with its unit gives root/state/brivon, while "build" gives
        // root/build itself.
        const fs::path expected = c.installed ? root / "state" / "brivon" : root / c.exeDir;
        EXPECT_EQ(applicationFolderFor(root / c.exeDir, false), expected);
    }
    fs::remove_all(root);
}

}  // namespace
}  // namespace skyfold
