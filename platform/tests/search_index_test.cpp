#include "platform/search_index.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/child_process.h"

namespace skyfold {
namespace {
namespace fs = std::filesystem;

constexpr const char* kSchema = "org.freedesktop.Tracker3.Miner.Files";
constexpr const char* kKey = "index-recursive-directories";

// Each test has its own settings world: config and data folders in a temporary folder, the
// keyfile settings store (so nothing touches the session's real settings), and no system
// schemas at all unless the test installs one.
class SearchIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "skyfold-search-XXXXXX").native();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        sandbox_ = tmpl;
        fs::create_directories(sandbox_ / "config");
        fs::create_directories(sandbox_ / "share");
        ::setenv("HOME", sandbox_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (sandbox_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (sandbox_ / "share").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (sandbox_ / "share").c_str(), 1);
        ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
        ::unsetenv("GSETTINGS_SCHEMA_DIR");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(sandbox_, ec);
    }

    // A stand-in for an installed Tracker: only its settings schema, with its usual
    // defaults. Returns false when the GLib tools are missing.
    bool installTrackerSchema() {
        const fs::path dir = sandbox_ / "share" / "glib-2.0" / "schemas";
        fs::create_directories(dir);
        std::ofstream(dir / "org.freedesktop.Tracker3.Miner.Files.gschema.xml")
            << "<schemalist>\n"
               "  <schema id=\"org.freedesktop.Tracker3.Miner.Files\" path=\"/org/freedesktop/tracker/miner/files/\">\n"
               "    <key name=\"index-recursive-directories\" type=\"as\">\n"
               "      <default>['&amp;DESKTOP', '&amp;DOCUMENTS']</default>\n"
               "    </key>\n"
               "  </schema>\n"
               "</schemalist>\n";
        return runProgram({"glib-compile-schemas", dir.native()}, std::chrono::seconds(20)).succeeded();
    }

    std::string storedList() {
        return runProgram({"gsettings", "get", kSchema, kKey}, std::chrono::seconds(20)).output;
    }

    fs::path sandbox_;
};

TEST_F(SearchIndexTest, WithoutADesktopSearchTheClassIsNotRegistered) {
    const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    struct Case { const char* name; std::string path; };
    const Case cases[] = {
        {"no gsettings program", (sandbox_ / "empty-bin").native()},
        {"gsettings but no search schema", savedPath},
    };
    for (const auto& c : cases) {
        ::setenv("PATH", c.path.c_str(), 1);
        EXPECT_EQ(addFolderToSearchIndex(sandbox_ / "BrivonDrive"), REGDB_E_CLASSNOTREG) << c.name;
    }
    ::setenv("PATH", savedPath.c_str(), 1);
    EXPECT_FALSE(fs::exists(sandbox_ / "config" / "glib-2.0")) << "something was written";
}

TEST_F(SearchIndexTest, FolderIsAddedOnceBesideTheExistingOnes) {
    if (!installTrackerSchema()) GTEST_SKIP() << "glib-compile-schemas/gsettings (libglib2.0-bin) not installed";
    ASSERT_EQ(storedList(), "['&DESKTOP', '&DOCUMENTS']\n");

    // Quotes, a backslash and a line break must reach the stored list as they are.
    const fs::path root = sandbox_ / "Brivon's \\ 云\n盘";
    ASSERT_EQ(addFolderToSearchIndex(root), S_OK);
    const std::string expected = "['&DESKTOP', '&DOCUMENTS', \"" + sandbox_.native() + "/Brivon's \\\\ 云\\n盘\"]\n";
    EXPECT_EQ(storedList(), expected);

    for (const fs::path& again : {root, fs::path(root.native() + "/"), root / "."}) {
        EXPECT_EQ(addFolderToSearchIndex(again), S_OK) << again;
        EXPECT_EQ(storedList(), expected) << again;
    }
    ASSERT_EQ(addFolderToSearchIndex(sandbox_ / "second"), S_OK);
    EXPECT_EQ(storedList(), expected.substr(0, expected.size() - 2) + ", '" + sandbox_.native() + "/second']\n");
}

TEST_F(SearchIndexTest, ChangesThatAreNotKeptOrCannotBeMadeFail) {
    if (!installTrackerSchema()) GTEST_SKIP() << "glib-compile-schemas/gsettings (libglib2.0-bin) not installed";
    EXPECT_EQ(addFolderToSearchIndex("relative/BrivonDrive"), E_INVALIDARG);
    EXPECT_EQ(addFolderToSearchIndex(sandbox_ / "bad\xff"), E_INVALIDARG);
    // The memory store accepts the write and forgets it when gsettings ends.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    EXPECT_EQ(addFolderToSearchIndex(sandbox_ / "BrivonDrive"), E_FAIL);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    EXPECT_EQ(storedList(), "['&DESKTOP', '&DOCUMENTS']\n");
}

}  // namespace
}  // namespace skyfold
