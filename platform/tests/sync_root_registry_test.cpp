/*
 * Tests the sync root registry, which keeps each SyncRootRecord as one file, named by
 * syncRootFileName(id), in a folder under XDG_DATA_HOME. SetUp points XDG_DATA_HOME at a fresh
 * temporary folder, and folder_ names the place where records are expected. The tests cover round
 * trips of every field, file names for unusual ids, and the HRESULT left in lastRegistryError
 * after each failure. They also check that damaged files are refused, that findSyncRootByPath
 * matches other spellings of a folder, and that a concurrent reader sees only whole records.
 */
#include "platform/sync_root_registry.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

namespace skyfold {
namespace {
namespace fs = std::filesystem;

// Each test gets its own data folder (XDG_DATA_HOME) in a fresh temporary folder.
class SyncRootRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "skyfold-registry-XXXXXX").native();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        sandbox_ = tmpl;
        data_ = sandbox_ / "data";
        ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
        folder_ = data_ / "brivon" / "syncroots";
    }
    void TearDown() override {
        std::error_code ec;
        // Restoring owner permissions lets remove_all descend into the folder; ec absorbs the
        // error when no record was ever written and folder_ does not exist.
        fs::permissions(folder_, fs::perms::owner_all, ec);
        fs::remove_all(sandbox_, ec);
    }

    // A record with every property set, as the client registers its folder.
    SyncRootRecord fullRecord(const std::wstring& id, const fs::path& path) const {
        SyncRootRecord r;
        r.id = id;
        r.path = path;
        r.displayNameResource = L"Lumo云同步盘";
        r.iconResource = L"/opt/skyfold/skyfold,0";
        r.hydrationPolicy = SyncRootPolicy::HydrationFull;
        r.hydrationPolicyModifier = SyncRootPolicy::HydrationModifierNone;
        r.populationPolicy = SyncRootPolicy::PopulationFull;
        r.inSyncPolicy = SyncRootPolicy::InSyncFileCreationTime | SyncRootPolicy::InSyncDirectoryCreationTime;
        r.version = L"1.0.0";
        r.showSiblingsAsGroup = false;
        r.hardlinkPolicy = SyncRootPolicy::HardlinkNone;
        r.recycleBinUri = L"https://example.invalid/#/product_detail_kmz";
        r.context = "BrivonSkyfold->" + path.native();
        r.storageProviderItemPropertyDefinitions = {
            {L"CustomStateName1", 1}, {L"CustomStateName2", 2}, {L"CustomStateName3", 3}};
        return r;
    }

    std::vector<std::string> folderEntries() const {
        std::vector<std::string> names;
        // Only bare file names are collected, so they can be compared directly with
        // syncRootFileName results.
        for (const auto& e : fs::directory_iterator(folder_)) names.push_back(e.path().filename().native());
        return names;
    }

    fs::path sandbox_, data_, folder_;
};

TEST_F(SyncRootRegistryTest, EveryPropertyRoundTripsAndReplaceLeavesOneFile) {
    const std::wstring id = L"TestStorageProvider!1000!TestAccount1";
    SyncRootRecord r = fullRecord(id, sandbox_ / "BrivonDrive");
    // On failure the registry's HRESULT is printed in hex.
    ASSERT_TRUE(registerSyncRoot(r)) << std::hex << lastRegistryError();
    EXPECT_EQ(lastRegistryError(), S_OK);
    auto found = findSyncRootById(id);
    ASSERT_TRUE(found.has_value());
    // Comparing whole records covers every field, including the custom state definitions.
    EXPECT_EQ(*found, r);

    // Values that a naive line format would break: line ends, backslashes, NUL and
    // non-UTF-8 bytes in the context and the path, odd policy numbers, a flipped flag.
    r.path = sandbox_ / std::string("we\nird\\na\xffme");
    // The explicit length 11 keeps the embedded NUL and the bytes after it; the literal alone
    // would stop at the NUL.
    r.context = std::string("a\0b\nc\\x41\r\xfe", 11);
    r.displayNameResource = L"line\none = two";
    // This value is above the largest signed 32-bit number and must still come back unchanged.
    r.hydrationPolicy = 4000000000u;
    r.showSiblingsAsGroup = true;
    r.storageProviderItemPropertyDefinitions = {{L"with space", -7}, {L"", 0}};
    ASSERT_TRUE(registerSyncRoot(r));
    found = findSyncRootById(id);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, r);
    EXPECT_EQ(found->context.size(), 11u);

    // The replacement left exactly the record file, no temporary beside it.
    EXPECT_EQ(folderEntries(), std::vector<std::string>{syncRootFileName(id)});
    // The registry folder must carry owner-only permissions; masking with perms::all drops any
    // special bits before the comparison.
    EXPECT_EQ(fs::status(folder_).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(SyncRootRegistryTest, HostileIdsStayInsideTheRegistryFolder) {
    const std::wstring ids[] = {
        L"..", L".", L"../../../escape", L"a/b", L"a%2Fb", L"/etc/passwd", L"a\\b", L".hidden",
        L"TestStorageProvider!0!TestAccount1", L"名字!1000!账户", L"tab\tand\nnewline",
    };
    std::set<std::string> names;
    for (const auto& id : ids) {
        // The trace names the id by its index because some ids contain tabs and newlines.
        SCOPED_TRACE(testing::Message() << "id #" << names.size());
        const std::string name = syncRootFileName(id);
        // Each name must be non-empty, contain no slash and not start with a dot, so it cannot be
        // ".", "..", a hidden file or a path elsewhere. Distinct ids such as "a/b" and "a%2Fb"
        // must also get distinct names.
        ASSERT_FALSE(name.empty());
        EXPECT_EQ(name.find('/'), std::string::npos);
        EXPECT_NE(name[0], '.');
        EXPECT_TRUE(names.insert(name).second) << "two ids share the file " << name;
        ASSERT_TRUE(registerSyncRoot(fullRecord(id, sandbox_ / "root")));
        EXPECT_TRUE(fs::is_regular_file(folder_ / name));
        auto found = findSyncRootById(id);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->id, id);
    }
    // Nothing was written anywhere but the registry folder.
    std::size_t files = 0;
    // Every regular file under the sandbox must sit directly in folder_, and there must be exactly
    // one per id.
    for (const auto& e : fs::recursive_directory_iterator(sandbox_)) {
        if (!e.is_regular_file()) continue;
        EXPECT_EQ(e.path().parent_path(), folder_) << e.path();
        ++files;
    }
    EXPECT_EQ(files, std::size(ids));
    EXPECT_EQ(listSyncRoots().size(), std::size(ids));
    // Unregistering every id must leave the folder empty.
    for (const auto& id : ids) EXPECT_TRUE(unregisterSyncRoot(id));
    EXPECT_TRUE(folderEntries().empty());
}

TEST_F(SyncRootRegistryTest, FailuresCarryTheirHresult) {
    const auto hr = [](std::uint32_t v) { return static_cast<HRESULT>(v); };
    const std::wstring id = L"P!1000!A";

    // Nothing is registered yet, so unregister and both finds fail, all with the same code.
    EXPECT_FALSE(unregisterSyncRoot(id));
    EXPECT_EQ(lastRegistryError(), hr(0x80070002));
    EXPECT_FALSE(findSyncRootById(id).has_value());
    EXPECT_EQ(lastRegistryError(), hr(0x80070002));
    EXPECT_FALSE(findSyncRootByPath(sandbox_ / "root").has_value());
    EXPECT_EQ(lastRegistryError(), hr(0x80070002));

    // Empty ids, ids with an embedded NUL and 300-character ids share one code; a relative path
    // gets a different one.
    EXPECT_FALSE(registerSyncRoot(fullRecord(L"", sandbox_ / "root")));
    EXPECT_EQ(lastRegistryError(), hr(0x8007007b));
    EXPECT_FALSE(registerSyncRoot(fullRecord(std::wstring(L"a\0b", 3), sandbox_ / "root")));
    EXPECT_EQ(lastRegistryError(), hr(0x8007007b));
    EXPECT_FALSE(registerSyncRoot(fullRecord(std::wstring(300, L'x'), sandbox_ / "root")));
    EXPECT_EQ(lastRegistryError(), hr(0x8007007b));
    EXPECT_FALSE(registerSyncRoot(fullRecord(id, "relative/root")));
    EXPECT_EQ(lastRegistryError(), hr(0x80070057));

    // A registry folder that cannot be created: the earlier failure stays reported, and a
    // later success clears it.
    fs::create_directories(data_ / "brivon");
    // A plain file where the folder belongs makes creating the folder fail.
    std::ofstream(folder_) << "not a folder";
    EXPECT_FALSE(registerSyncRoot(fullRecord(id, sandbox_ / "root")));
    EXPECT_NE(lastRegistryError(), S_OK);
    // Only the upper 16 bits are fixed; the lower bits may vary with the error the folder creation
    // met.
    EXPECT_EQ(lastRegistryError() & 0xFFFF0000, hr(0x80070000));
    fs::remove(folder_);
    // Removing the blocking file lets the next register succeed and reset the error to S_OK.
    EXPECT_TRUE(registerSyncRoot(fullRecord(id, sandbox_ / "root")));
    EXPECT_EQ(lastRegistryError(), S_OK);
}

// Each damaged variant of a good record file must make find fail with one fixed code, and
// listSyncRoots must then return nothing rather than a partial record.
TEST_F(SyncRootRegistryTest, DamagedRecordsAreRefusedWhole) {
    const std::wstring id = L"P!1000!A";
    ASSERT_TRUE(registerSyncRoot(fullRecord(id, sandbox_ / "root")));
    const fs::path file = folder_ / syncRootFileName(id);
    std::string good;
    {
        std::ifstream in(file, std::ios::binary);
        good.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The helper removes the first occurrence of the given line. The cases rely on the good file
    // containing exact lines such as "HydrationPolicy=2\n".
    auto without = [&good](const std::string& line) {
        std::string s = good;
        s.erase(s.find(line), line.size());
        return s;
    };
    struct Case { const char* name; std::string content; };
    const Case cases[] = {
        {"empty file", ""},
        {"cut in the middle", good.substr(0, good.size() / 2)},
        {"last line without end", good.substr(0, good.size() - 1)},
        {"unknown format line", "SkyfoldSyncRoot=9" + good.substr(good.find('\n'))},
        {"missing policy", without("HydrationPolicy=2\n")},
        {"policy not a number", without("PopulationPolicy=1\n") + "PopulationPolicy=full\n"},
        {"negative policy", without("InSyncPolicy=17\n") + "InSyncPolicy=-1\n"},
        {"flag not 0 or 1", without("ShowSiblingsAsGroup=0\n") + "ShowSiblingsAsGroup=yes\n"},
        {"key given twice", good + "Version=2\n"},
        {"bad escape", good + "Note=\\q\n"},
        {"line without equals", good + "garbage\n"},
        {"state without name", good + "CustomState=4\n"},
        {"record of another id", [&] {
             std::string s = good;
             // The file name still belongs to id, but its Id line names another id.
             s.replace(s.find("Id=P"), 4, "Id=Q");
             return s;
         }()},
    };
    for (const auto& c : cases) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
        EXPECT_FALSE(findSyncRootById(id).has_value()) << c.name;
        EXPECT_EQ(lastRegistryError(), static_cast<HRESULT>(0x8007000d)) << c.name;
        EXPECT_TRUE(listSyncRoots().empty()) << c.name;
    }
    // A key this version does not know is no damage.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << good << "FutureProperty=x\n";
    EXPECT_TRUE(findSyncRootById(id).has_value());
}

// Every spelling that leads to the registered folder must find it: a trailing slash, dot segments
// and a symbolic link. A folder below it, its parent and a name that only starts with it must not.
TEST_F(SyncRootRegistryTest, FindByPathMatchesOtherSpellingsOfTheFolder) {
    const fs::path root = sandbox_ / "BrivonDrive";
    fs::create_directories(root);
    fs::create_symlink(root, sandbox_ / "link");
    ASSERT_TRUE(registerSyncRoot(fullRecord(L"P!1000!A", root)));
    ASSERT_TRUE(registerSyncRoot(fullRecord(L"P!1000!B", sandbox_ / "Other")));

    struct Case { const char* name; fs::path query; bool found; };
    const Case cases[] = {
        {"as registered", root, true},
        {"trailing slash", root.native() + "/", true},
        {"dot segments", sandbox_ / "x" / ".." / "." / "BrivonDrive", true},
        {"through a link", sandbox_ / "link", true},
        {"a folder below", root / "我的书架", false},
        {"the parent", sandbox_, false},
        {"a name prefix", sandbox_ / "BrivonDriveX", false},
    };
    for (const auto& c : cases) {
        auto r = findSyncRootByPath(c.query);
        EXPECT_EQ(r.has_value(), c.found) << c.name;
        if (r) {
            EXPECT_EQ(r->id, L"P!1000!A") << c.name;
        }
    }
    ASSERT_TRUE(unregisterSyncRoot(L"P!1000!A"));
    EXPECT_FALSE(findSyncRootByPath(root).has_value());
    // The other record stays findable after the first is removed.
    EXPECT_EQ(findSyncRootByPath(sandbox_ / "Other")->id, L"P!1000!B");
}

TEST_F(SyncRootRegistryTest, ReadersNeverSeeAHalfWrittenRecord) {
    const std::wstring id = L"P!1000!A";
    SyncRootRecord a = fullRecord(id, sandbox_ / "root-a");
    // Record b is far larger than a, so a replacement that was not done in one step would be more
    // likely to be read half written.
    SyncRootRecord b = fullRecord(id, sandbox_ / std::string(3000, 'b'));
    b.context.assign(60000, 'c');
    ASSERT_TRUE(registerSyncRoot(a));

    std::atomic<bool> done{false};
    std::atomic<int> bad{0}, reads{0};
    std::thread reader([&] {
        while (!done) {
            auto r = findSyncRootById(id);
            // A read counts as bad if it finds nothing or finds a record equal to neither a nor b.
            if (!r || (*r != a && *r != b)) ++bad;
            ++reads;
        }
    });
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(registerSyncRoot(i % 2 ? a : b));
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
    // At least one read must have happened for a zero bad count to mean anything.
    EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace skyfold
