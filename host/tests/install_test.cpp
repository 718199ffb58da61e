// Install and uninstall as a user does (scripts/install.sh, scripts/uninstall.sh) into a
// temporary home: every file the unit and the desktop entries name is in place, the installed
// program and context-menu action work, and uninstalling leaves the folders as they were.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/build_paths.h"
#include "tests/support/cloud_server.h"
#include "tests/support/programs.h"

namespace skyfold {
namespace {

namespace fs = std::filesystem;
using testsupport::RunResult;

// Reads the whole file as bytes; a path that cannot be opened gives an empty string, which the
// check of the installed files below turns into a failure rather than a silent pass.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry below `root` with its type, mode and (for files) content.
std::map<std::string, std::string> treeOf(const fs::path& root) {
    // Keyed by the path relative to `root`, so two snapshots compare equal only when the same
    // entries exist with the same mode bits and, for regular files, the same bytes; an added
    // folder, a leftover file or a changed permission all make the maps differ.
    std::map<std::string, std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        // lstat records a symlink as itself, not as what it points to; the mode number keeps both
        // the file type and the permission bits.
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        std::string what = std::to_string(st.st_mode);
        if (S_ISREG(st.st_mode)) what += ":" + readFile(e.path());
        tree[e.path().lexically_relative(root).string()] = what;
    }
    return tree;
}

// access() with X_OK also succeeds for a searchable directory, so the regular-file test is needed
// to accept only files.
bool executable(const fs::path& path) { return ::access(path.c_str(), X_OK) == 0 && fs::is_regular_file(path); }

// env -i empties the environment first, so the scripts see only the temporary HOME, the caller's
// PATH (or a default when PATH is unset) and LANG, and nothing of the real user's home can leak
// in.
RunResult runIn(const fs::path& home, std::vector<std::string> command) {
    const char* path = std::getenv("PATH");
    std::vector<std::string> argv{"env", "-i", "HOME=" + home.string(), std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
                                  "LANG=C.UTF-8"};
    argv.insert(argv.end(), command.begin(), command.end());
    return testsupport::run(argv);
}

TEST(InstallTest, InstallPutsEverythingWhereItIsNamedAndUninstallRemovesExactlyThat) {
    testsupport::TempFolder root("skyfold-install");
    const fs::path home = root.path() / "home";
    const fs::path prefix = home / ".local";
    // Things of the user's own that share folders with the install.
    fs::create_directories(prefix / "bin");
    std::ofstream(prefix / "bin" / "other-tool") << "#!/bin/sh\n";
    fs::create_directories(home / ".config" / "autostart");
    std::ofstream(home / ".config" / "autostart" / "other.desktop") << "[Desktop Entry]\n";
    // The snapshot is taken after the user's own files exist, so the final comparison demands that
    // uninstalling removes what installing added while keeping bin/ and autostart/, which still
    // hold other-tool and other.desktop.
    const auto before = treeOf(root.path());

    const fs::path source(testsupport::sourceDir());
    RunResult r = runIn(home, {(source / "scripts" / "install.sh").string(), "--build", testsupport::binaryDir()});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

    const fs::path bin = prefix / "bin" / "skyfold";
    const fs::path unit = prefix / "share" / "systemd" / "user" / "skyfold.service";
    const fs::path autostart = home / ".config" / "autostart" / "skyfold.desktop";
    const fs::path serviceMenu = prefix / "share" / "kio" / "servicemenus" / "skyfold.desktop";
    const fs::path scripts = prefix / "share" / "nautilus" / "scripts";
    const fs::path action = prefix / "libexec" / "skyfold" / "file-manager-action";
    EXPECT_TRUE(executable(bin));
    EXPECT_TRUE(fs::is_regular_file(prefix / "share" / "man" / "man1" / "skyfold.1"));
    EXPECT_TRUE(executable(scripts / "始终保留在此设备上"));
    EXPECT_TRUE(executable(scripts / "释放空间"));
    EXPECT_TRUE(executable(serviceMenu)) << "Dolphin takes a user's service menu only when it is executable";
    for (const char* manager : {"nautilus-python", "nemo-python", "caja-python"})
        EXPECT_TRUE(fs::is_regular_file(prefix / "share" / manager / "extensions" / "skyfold_emblems.py")) << manager;
    if (fs::exists(fs::path(testsupport::binaryDir()) / "filemanager" / "dolphin" / "skyfoldoverlayplugin.so")) {
        EXPECT_TRUE(fs::is_regular_file(prefix / "lib" / "qt5" / "plugins" / "kf5" / "overlayicon" / "skyfoldoverlayplugin.so"));
    }

    // Every absolute path that the unit, the entries and the scripts name exists.
    const std::regex absolutePath(R"((/[^\s"%]+))");
    // The pattern takes a run that starts with '/' and stops at whitespace, a quote or '%': in
    // "Exec=/h/.local/libexec/skyfold/file-manager-action pin %F" it captures only the program
    // path.
    std::set<std::string> named;
    for (const fs::path& file : {unit, autostart, serviceMenu, scripts / "始终保留在此设备上", scripts / "释放空间", action}) {
        const std::string text = readFile(file);
        ASSERT_FALSE(text.empty()) << file;
        EXPECT_EQ(text.find("@SKYFOLD"), std::string::npos) << file << ": a placeholder was left unfilled";
        for (std::sregex_iterator it(text.begin(), text.end(), absolutePath), end; it != end; ++it) {
            const std::string p = (*it)[1];
            // Only paths under the temporary root are kept, so system paths such as an interpreter
            // named in a script are not checked.
            if (p.rfind(root.path().string(), 0) == 0) named.insert(p);
        }
    }
    // Each path the installed files name must be an executable regular file, so a name that points
    // at a missing or non-executable file fails here.
    for (const auto& p : named) EXPECT_TRUE(executable(p)) << p;
    EXPECT_TRUE(named.count(bin.string()));
    EXPECT_TRUE(named.count(action.string()));
    const std::string unitText = readFile(unit);
    // Plain substring checks: for StartLimitBurst= only the key has to be present, whatever its
    // value.
    for (const std::string& line : std::vector<std::string>{"Type=simple", "ExecStart=" + bin.string(), "ExecStop=" + bin.string() + " -stop",
                                   std::string("Restart=on-failure"), std::string("StartLimitBurst=")})
        EXPECT_NE(unitText.find(line), std::string::npos) << line;
    const std::string menu = readFile(serviceMenu);
    EXPECT_NE(menu.find("Name=始终保留在此设备上\nIcon=folder-download\nExec=" + action.string() + " pin %F"), std::string::npos);
    EXPECT_NE(menu.find("Name=释放空间\nIcon=edit-clear\nExec=" + action.string() + " unpin %F"), std::string::npos);

    // The installed program and the context-menu chain work from where they were put.
    r = runIn(home, {bin.string(), "--version"});
    EXPECT_EQ(r.exitCode, 0);
    // rfind with position 0 only matches at the start, so this checks that the output begins with
    // "skyfold ".
    EXPECT_EQ(r.out.rfind("skyfold ", 0), 0u) << r.out;
    // Its bin/ is the user's own, yet queued work and the log go to the state folder, not there.
    r = runIn(home, {bin.string(), "--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find((home / ".local" / "state" / "brivon" / "TaskQueueData.dat").string()), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find((prefix / "bin" / "TaskQueueData.dat").string()), std::string::npos) << r.out;
    const fs::path elsewhere = root.path() / "elsewhere.txt";
    std::ofstream(elsewhere) << "x";
    // The unpin script given a file outside the drive must refuse with exit code 1 and say so on
    // either stream.
    r = runIn(home, {(scripts / "释放空间").string(), elsewhere.string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE((r.out + r.err).find("not in the drive"), std::string::npos) << r.out << r.err;
    fs::remove(elsewhere);

    // Without systemd-analyze the check is skipped with a line in the gtest style, but the rest of
    // the test still runs.
    if (fs::exists("/usr/bin/systemd-analyze")) {
        // MANPATH lets the check of the unit's Documentation= find the installed man page.
        r = testsupport::run({"env", "MANPATH=" + (prefix / "share" / "man").string(), "systemd-analyze", "verify",
                              unit.string()});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        // A zero exit code alone is not enough: any warning on stderr that names the unit also
        // fails.
        EXPECT_EQ(r.err.find("skyfold.service"), std::string::npos) << r.err;
    } else {
        std::cout << "[  SKIPPED ] systemd-analyze verify: systemd-analyze is not installed\n";
    }

    r = runIn(home, {(source / "scripts" / "uninstall.sh").string()});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // Uninstalling must bring the whole tree back to the snapshot taken before installing.
    EXPECT_EQ(treeOf(root.path()), before);
}

}  // namespace
}  // namespace skyfold
